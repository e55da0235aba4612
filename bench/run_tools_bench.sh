#!/usr/bin/env bash
# MIME and DEBASE against coreutils in the same run, on the same random file:
# MIME against `base64 -w 72`, DEBASE on MIME's text against `base64 -d` on
# coreutils' own text, and cat for the cost of just reading and writing. Each
# is run ROUNDS times, alternating, into files removed before each run; the
# median wall time counts. Throughput is over the data: MIB MiB each way.
#   bench/run_tools_bench.sh [MIB [ROUNDS]]   (default 256 3)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-256}
rounds=${2:-3}
if [[ ! -x /usr/bin/time ]]; then
  echo "installing time" >&2
  sudo_cmd=()
  ((EUID == 0)) || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q time >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target MIME DEBASE >/dev/null
mime=build/tools/mime/MIME
debase=build/tools/debase/DEBASE

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c $((mib << 20)) /dev/urandom >"$dir/data.bin"

# measure NAME OUTPUT COMMAND...: one run, its output file removed first and
# written data flushed, so that no run pays for the one before it.
measure() {
  local name=$1 out=$2
  shift 2
  rm -f "$out"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time" "$@"
  echo "$name $(cat "$dir/time")" >>"$dir/times"
}
for ((r = 0; r < rounds; r++)); do
  measure cat "$dir/copy.bin" sh -c 'cat "$1" >"$2"' - "$dir/data.bin" "$dir/copy.bin"
  measure mime "$dir/mime.asc" "$mime" "$dir/data.bin" "$dir/mime.asc"
  measure coreutils-encode "$dir/coreutils.b64" \
    sh -c 'base64 -w 72 "$1" >"$2"' - "$dir/data.bin" "$dir/coreutils.b64"
  measure debase "$dir/mime.out" "$debase" "$dir/mime.asc" "$dir/mime.out"
  measure coreutils-decode "$dir/coreutils.out" \
    sh -c 'base64 -d "$1" >"$2"' - "$dir/coreutils.b64" "$dir/coreutils.out"
done
cmp "$dir/data.bin" "$dir/mime.out"
cmp "$dir/data.bin" "$dir/coreutils.out"

echo "input: $mib MiB of random bytes; $rounds rounds, median wall time; one core each"
awk -v m="$mib" '
  { wall[$1] = wall[$1] " " $2; cpu[$1] = cpu[$1] " " ($3 + $4); if ($5 > rss[$1]) rss[$1] = $5 }
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function row(name, label) {
    w[name] = median(wall[name])
    printf "%-24s %6.2f s  %7.0f MiB/s  cpu %5.2f s  max rss %5.2f MiB\n", label, w[name], m / w[name], median(cpu[name]), rss[name] / 1024
  }
  function ratio(a, b, what) {
    printf "%-30s %5.1fx  (target 3x: %s)\n", what, w[b] / w[a], (w[b] / w[a] >= 3 ? "met" : "NOT met")
  }
  END {
    row("cat", "cat")
    row("mime", "MIME")
    row("coreutils-encode", "coreutils base64 -w 72")
    row("debase", "DEBASE (MIME text)")
    row("coreutils-decode", "coreutils base64 -d")
    ratio("mime", "coreutils-encode", "encode, MIME / coreutils")
    ratio("debase", "coreutils-decode", "decode, DEBASE / coreutils")
    printf "peak memory: MIME %.2f MiB, DEBASE %.2f MiB (target under 4 MiB: %s)\n", rss["mime"] / 1024, rss["debase"] / 1024,
      (rss["mime"] < 4096 && rss["debase"] < 4096 ? "met" : "NOT met")
  }' "$dir/times"
