#!/usr/bin/env bash
# Whole-file Base64 against coreutils in the same run, on the same random file:
# b64FileEncode against `base64 -w 72`, b64FileDecode (of the text with its
# line breaks removed) against `base64 -d`. Then the engines on 1 MiB arrays.
#   bench/run_base64_bench.sh [MIB]   (default 256)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-256}
command -v /usr/bin/time >/dev/null || { echo "installing time" >&2; sudo_cmd=; [ "$(id -u)" = 0 ] || sudo_cmd=sudo; $sudo_cmd apt-get install -y -q time >/dev/null; }
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
# The engines' micro-benchmark needs Google Benchmark; without it the build
# has no such target and the whole-file figures come alone.
micro=()
# (The list is read whole: grep -q would cut it short, and pipefail fail it.)
targets=$(cmake --build build --target help)
grep -q '^tavro-bench-micro-base64:' <<<"$targets" && micro=(tavro-bench-micro-base64)
cmake --build build --target tavro-bench-base64 "${micro[@]}" >/dev/null

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c $((mib << 20)) /dev/urandom >"$dir/data.bin"

peer() {  # label, output, command...
  local label=$1 out=$2; shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time" "$@" >"$out"
  read -r wall user sys rss <"$dir/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v m="$mib" \
    'BEGIN { printf "%-22s %7.3f s  %8.1f MiB/s  cpu %6.3f s  max rss %6.1f MiB\n", l, w, m / w, u + s, r / 1024 }'
}

echo "input: $mib MiB of random bytes in $dir"
build/bench/tavro-bench-base64 encode "$dir/data.bin"
peer "coreutils base64 -w 72" "$dir/coreutils.txt" base64 -w 72 "$dir/data.bin"
tr -d '\r\n' <"$dir/data.bin_64enc" >"$dir/clean.txt"
build/bench/tavro-bench-base64 decode "$dir/clean.txt" "$dir/tavro.out"
peer "coreutils base64 -d" /dev/null base64 -d "$dir/coreutils.txt"
cmp -s "$dir/data.bin" "$dir/tavro.out" && echo "decoded output equals the input"
echo "(decode throughput is over the input: $mib MiB of data, $((mib * 4 / 3)) MiB of text)"
if ((${#micro[@]})); then
  build/bench/tavro-bench-micro-base64 --benchmark_min_time=0.5
else
  echo "no micro-benchmarks: Google Benchmark (libbenchmark-dev) is not installed"
fi
