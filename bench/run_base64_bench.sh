#!/usr/bin/env bash
# Whole-file Base64 in one run, on the same random file, each leg a process
# of its own: the library alone (tavro-bench-base64: one b64FileEncode or
# b64FileDecode), the command users run (tavro encode, tavro decode, tavro
# prep) and coreutils (base64 -w 72, base64 -d, tr -d). Decoding reads the
# text with its line breaks removed, as b64FileDecode wants it. Each leg
# writes to /dev/null and to a file under /tmp (prep, which cleans its file
# in place, only there); a round runs every leg back to back, rounds follow
# one another; medians, and ratios of one run. Then the engines on 1 MiB
# arrays.
#   bench/run_base64_bench.sh [MIB [ROUNDS]]   (default 256 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
mib=${1:-256}
rounds=${2:-5}
bench_need /usr/bin/time=time
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
# The engines' micro-benchmark needs Google Benchmark; without it the build
# has no such target and the whole-file figures come alone.
micro=()
# (The list is read whole: grep -q would cut it short, and pipefail fail it.)
targets=$(cmake --build build --target help)
grep -q '^tavro-bench-micro-base64:' <<<"$targets" && micro=(tavro-bench-micro-base64)
cmake --build build --target tavro-bench-base64 tavro-cli "${micro[@]}" >/dev/null
lib=$PWD/build/bench/tavro-bench-base64
tavro=$PWD/build/cli/tavro

bench_tmpdir dir
bench_tmpdir files
bench_machine
echo "input: $mib MiB of random bytes in $(bench_fs "$dir") (page cache); $rounds rounds"
echo "outputs: /dev/null, and files in $(bench_fs "$files")"
head -c $((mib << 20)) /dev/urandom >"$dir/data.bin"
base64 -w 72 "$dir/data.bin" >"$dir/text.b64"
tr -d '\r\n' <"$dir/text.b64" >"$dir/clean.txt"
# Both encoders write FILE_64enc beside FILE, through a new file in FILE's
# folder that then takes the name: FILE is a link in the destination's
# folder; for /dev/null, in a folder where FILE_64enc is a link to it (a
# device is written in place).
mkdir "$dir/null"
ln -s "$dir/data.bin" "$dir/null/in"
ln -s /dev/null "$dir/null/in_64enc"
ln -s "$dir/data.bin" "$files/in"

fresh() { [[ $1 == /dev/null ]] || rm -f "$1"; sync; }
for ((r = 1; r <= rounds; r++)); do
  for d in null file; do
    t=$dir/times.$d
    o=/dev/null ei=$dir/null/in
    [[ $d == file ]] && o=$files/in_64enc ei=$files/in
    fresh "$o"; bench_time "$t" "$r" "library encode" "$lib" encode "$ei"
    fresh "$o"; bench_time "$t" "$r" "tavro encode" "$tavro" encode "$ei"
    [[ -L $dir/null/in_64enc ]] || { echo "bench: the encoder replaced the link to /dev/null" >&2; exit 1; }
    fresh "$o"; bench_time "$t" "$r" "base64 -w 72" sh -c 'base64 -w 72 "$1" >"$2"' - "$dir/data.bin" "$o"
    [[ $d == file ]] && o=$files/dec.out
    fresh "$o"; bench_time "$t" "$r" "library decode" "$lib" decode "$dir/clean.txt" "$o"
    fresh "$o"; bench_time "$t" "$r" "tavro decode" "$tavro" decode "$dir/clean.txt" "$o"
    fresh "$o"; bench_time "$t" "$r" "base64 -d" sh -c 'base64 -d "$1" >"$2"' - "$dir/clean.txt" "$o"
    if [[ $d == file ]]; then
      ((r > 1)) || cmp "$o" "$dir/data.bin"
      o=$files/prep.txt
      fresh "$o"; cp "$dir/text.b64" "$o"; sync
      bench_time "$t" "$r" "tavro prep" "$tavro" prep "$o"
      ((r > 1)) || cmp "$o" "$dir/clean.txt"
      fresh "$o"; bench_time "$t" "$r" "tr -d" sh -c 'tr -d "\r\n " <"$1" >"$2"' - "$dir/text.b64" "$o"
    fi
  done
done

for d in null file; do
  echo
  [[ $d == null ]] && echo "to /dev/null:" || echo "to files in $(bench_fs "$files"):"
  bench_table "$dir/times.$d" "$mib"
done
echo "(throughput is over the $mib MiB of data; decoding reads $((mib * 4 / 3)) MiB of text)"
echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
for d in null file; do
  echo " $d:"
  t=$dir/times.$d
  bench_ratio "$t" "library encode" "tavro encode" "library encode vs tavro encode"
  bench_ratio "$t" "tavro encode" "base64 -w 72" "tavro encode vs base64 -w 72"
  bench_ratio "$t" "library decode" "tavro decode" "library decode vs tavro decode"
  bench_ratio "$t" "tavro decode" "base64 -d" "tavro decode vs base64 -d"
  if [[ $d == file ]]; then bench_ratio "$t" "tavro prep" "tr -d" "tavro prep vs tr -d"; fi
done

echo
if ((${#micro[@]})); then
  build/bench/tavro-bench-micro-base64 --benchmark_min_time=0.5
else
  echo "no micro-benchmarks: Google Benchmark (libbenchmark-dev) is not installed"
fi
