#!/usr/bin/env bash
# DEBASE against DEBASE-floor, paired and steady: the same text (MIB MiB of
# random bytes as MIME writes them, 72-column lines, in page cache) decoded
# ROUNDS times by each, to /dev/null, to a file under /tmp and to one under
# /dev/shm. Within a round the programs run back to back on one destination,
# in an order that turns round every round (so neither always runs first);
# before every run the output of the run before is removed and the disk
# flushed (sync), so that no run writes back what another wrote, and every
# run writes a new file the same way. Prints the medians and, per program,
# the median of the rounds' own ratios to the floor.
#   bench/run_debase_floor.sh [-c CPUS] [-d DESTS] [-l NAME=PROGRAM]... [MIB [ROUNDS]]
#     -c CPUS   the processors every run is held to (taskset -c; default 8-11)
#     -d DESTS  any of null,tmp,shm (default all three)
#     -l ...    another program measured beside them (e.g. an older DEBASE)
#     MIB ROUNDS  default 256 21
set -euo pipefail
self=$(realpath "$0")
args=("$@")
cd "$(dirname "$0")/.."
. bench/lib.sh
cpus=8-11
dest_list=null,tmp,shm
extra=()
while getopts c:d:l: opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    d) dest_list=$OPTARG ;;
    l) extra+=("$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
mib=${1:-256}
rounds=${2:-21}
bench_need /usr/bin/time=time taskset=util-linux strace=strace

# The whole script runs on those processors: the runs, and the shell's sync
# and removals between them.
[[ ${BENCH_PINNED:-} == "$cpus" ]] || BENCH_PINNED=$cpus exec taskset -c "$cpus" "$self" "${args[@]}"
jobs=$(nproc)
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs" --target MIME DEBASE DEBASE-floor >/dev/null
mime=$PWD/build/tools/mime/MIME
names=(DEBASE DEBASE-floor)
declare -A prog=([DEBASE]=$PWD/build/tools/debase/DEBASE [DEBASE-floor]=$PWD/build/tools/debase/DEBASE-floor)
for e in "${extra[@]}"; do
  names+=("${e%%=*}")
  prog[${e%%=*}]=$(realpath "${e#*=}")
done

bench_tmpdir dir
declare -A dest=([null]=/dev/null)
IFS=, read -ra dests <<<"$dest_list"
for d in "${dests[@]}"; do
  case $d in
    null) ;;
    tmp) bench_tmpdir dest[tmp] /tmp ;;
    shm) bench_tmpdir dest[shm] /dev/shm ;;
    *) echo "bench: no destination $d" >&2; exit 2 ;;
  esac
done

bench_machine
echo "runs held to processors $cpus; input: $mib MiB of random bytes as MIME's text in $(bench_fs "$dir") (page cache); $rounds rounds"
for d in "${dests[@]}"; do echo "destination $d: $(bench_fs "${dest[$d]}")"; done

head -c $((mib << 20)) /dev/urandom >"$dir/data.bin"
"$mime" "$dir/data.bin" "$dir/mime.asc"
# Copied in large blocks: how a file was written changes how fast it reads
# back from the page cache.
dd if="$dir/mime.asc" of="$dir/in.asc" bs=4M status=none
rm "$dir/mime.asc"
cat "$dir/in.asc" >/dev/null
# Every program must give the data back before it is timed (the floor gives
# other bytes of the same length).
for n in "${names[@]}"; do
  o=${dest[tmp]:-$dir}/check.out
  "${prog[$n]}" "$dir/in.asc" "$o"
  if [[ $n == DEBASE-floor ]]; then
    [[ $(stat -c %s "$o") == $(stat -c %s "$dir/data.bin") ]] || { echo "bench: $n wrote another length" >&2; exit 1; }
  else
    cmp -s "$o" "$dir/data.bin" || { echo "bench: $n gave other bytes" >&2; exit 1; }
  fi
  rm -f "$o"
done
rm "$dir/data.bin"
# The floor must make DEBASE's calls on the files: the same reads, writes,
# reservation and cut, of the same sizes (the order across threads aside).
if command -v strace >/dev/null; then
  calls() {  # PROGRAM: its calls, counted, into $dir/calls.PROGRAM
    local o=${dest[tmp]:-$dir}/check.out
    strace -f -qq -e trace=read,write,fallocate,ftruncate -e raw=read,write -o "$dir/trace" \
      "${prog[$1]}" "$dir/in.asc" "$o"
    grep -oE '(write|read)\(0x[34], 0x[0-9a-f]+, 0x[0-9a-f]+|fallocate.*|ftruncate.*' "$dir/trace" |
      sed -E 's/, 0x[0-9a-f]+, /, /' | sort | uniq -c >"$dir/calls.$1"
    rm -f "$o" "$dir/trace"
  }
  calls DEBASE
  calls DEBASE-floor
  cmp -s "$dir/calls.DEBASE" "$dir/calls.DEBASE-floor" ||
    { echo "bench: DEBASE-floor makes other calls than DEBASE:" >&2; diff "$dir/calls.DEBASE" "$dir/calls.DEBASE-floor" >&2; exit 1; }
  echo "DEBASE-floor makes DEBASE's reads, writes, reservation and cut (strace)"
fi

for ((r = 1; r <= rounds; r++)); do
  order=("${names[@]}")
  if ((r % 2 == 0)); then
    order=()
    for ((i = ${#names[@]} - 1; i >= 0; i--)); do order+=("${names[i]}"); done
  fi
  for d in "${dests[@]}"; do
    o=/dev/null
    [[ $d == null ]] || o=${dest[$d]}/dec.out
    for n in "${order[@]}"; do
      [[ $o == /dev/null ]] || rm -f "$o"
      sync
      bench_time "$dir/times.$d" "$r" "$n" "${prog[$n]}" "$dir/in.asc" "$o"
    done
  done
done
for d in "${dests[@]}"; do
  [[ $d == null ]] || rm -f "${dest[$d]}/dec.out"
done

# spread TIMES A B: the quartiles and the extremes of the rounds' own ratios
# B / A, so that a run whose rounds fell in two kinds shows it.
spread() {
  awk -v a="$2" -v b="$3" '
    $2 == a { ra[$1] = $3 }
    $2 == b { rb[$1] = $3 }
    END {
      for (r in ra) if ((r in rb) && ra[r] > 0) x[++n] = rb[r] / ra[r]
      for (i = 2; i <= n; i++) for (j = i; j > 1 && x[j - 1] > x[j]; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
      printf "  %-52s min %.2fx  quartiles %.2fx %.2fx  max %.2fx\n", "  rounds\047 ratios:", x[1],
        x[int((n + 3) / 4)], x[int((3 * n + 3) / 4)], x[n]
    }' "$1"
}
# BENCH_TIMES=FILE keeps every run's line (DEST ROUND PROGRAM WALL CPU RSS).
if [[ -n ${BENCH_TIMES:-} ]]; then
  for d in "${dests[@]}"; do sed "s/^/$d /" "$dir/times.$d"; done >"$BENCH_TIMES"
fi
for d in "${dests[@]}"; do
  echo
  echo "to $(bench_fs "${dest[$d]}"): medians of $rounds rounds over the $mib MiB decoded"
  bench_table "$dir/times.$d" "$((mib))"
  for n in "${names[@]}"; do
    [[ $n == DEBASE-floor ]] && continue
    bench_ratio "$dir/times.$d" DEBASE-floor "$n" "$n / DEBASE-floor"
    spread "$dir/times.$d" DEBASE-floor "$n"
  done
done
