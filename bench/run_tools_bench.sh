#!/usr/bin/env bash
# The console programs and the command line against their references, in one
# run, on the same random file, each leg a process of its own:
#   encode   MIME, MIME-floor, tavro encode, coreutils base64 -w 72,
#            openssl base64 -e, cat
#   decode   DEBASE and DEBASE-floor on MIME's text; coreutils base64 -di,
#            and tavro decode prepped, on coreutils' text (MIME's leaves the
#            final padding out, which they refuse); openssl base64 -d on its
#            own text; cat
#   prep     tavro prep (in place, on a fresh copy made outside the timing)
#            against tr -d '\r\n ' < in > out, on coreutils' text
# The floor programs read and write as MIME and DEBASE do and code nothing:
# what is left above them is the coding. tavro flushes a file it writes to
# the disk before putting it in place, which MIME and DEBASE never do: into a
# file, each of them also runs as "MIME + sync" and "DEBASE + sync", the
# program and then coreutils' sync of its output, timed as one command, the
# peer that keeps as much as tavro does. Each leg writes to /dev/null, to a
# file under /tmp and to one under /dev/shm (the file systems are printed:
# where the output lands moves the ratios). A round runs every leg of every
# destination back to back, written files removed and flushed before each
# run; rounds follow one another. Ratios: of the medians, and the median of
# the rounds' own ratios.
#   bench/run_tools_bench.sh [MIB [ROUNDS]]   (default 256 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
mib=${1:-256}
rounds=${2:-5}
bench_need /usr/bin/time=time openssl=openssl tr=coreutils

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target MIME DEBASE tavro-cli >/dev/null
# The floor programs come with the kernels' work; built when their targets exist.
targets=$(cmake --build build --target help)
for t in MIME-floor DEBASE-floor; do
  grep -q "^$t:" <<<"$targets" && cmake --build build --target "$t" >/dev/null
done
mime=$PWD/build/tools/mime/MIME
debase=$PWD/build/tools/debase/DEBASE
mime_floor=$PWD/build/tools/mime/MIME-floor
debase_floor=$PWD/build/tools/debase/DEBASE-floor
tavro=$PWD/build/cli/tavro

bench_tmpdir dir
declare -A dest=([null]=/dev/null [tmp]="" [shm]="")
bench_tmpdir dest[tmp] /tmp
dests=(null tmp)
if [[ -d /dev/shm && -w /dev/shm ]]; then
  bench_tmpdir dest[shm] /dev/shm
  dests+=(shm)
fi

bench_machine
echo "input: $mib MiB of random bytes in $(bench_fs "$dir") (page cache); $rounds rounds"
for d in "${dests[@]}"; do echo "destination $d: $(bench_fs "${dest[$d]}")"; done
floors=()
for f in "$mime_floor" "$debase_floor"; do
  if [[ -x $f ]]; then floors+=("$(basename "$f")"); else echo "$(basename "$f") not built: its legs are skipped"; fi
done

head -c $((mib << 20)) /dev/urandom >"$dir/data.bin"
"$mime" "$dir/data.bin" "$dir/mime.asc"
base64 -w 72 "$dir/data.bin" >"$dir/coreutils.b64"
tr -d '\r\n' <"$dir/coreutils.b64" >"$dir/clean.txt"
openssl base64 -e -in "$dir/data.bin" -out "$dir/openssl.b64"
# How a file was written changes how fast it reads back from the page cache
# (a file written through a pipe in small pieces reads at half the speed of
# one written in large blocks), so every input is copied once in large blocks
# and every leg reads a file made the same way.
for f in data.bin mime.asc coreutils.b64 clean.txt openssl.b64; do
  dd if="$dir/$f" of="$dir/$f.copy" bs=4M status=none && mv "$dir/$f.copy" "$dir/$f"
done
# tavro encode writes FILE_64enc beside FILE, through a new file in FILE's
# folder that then takes the name: FILE is a link in the destination's
# folder; for /dev/null, in a folder where FILE_64enc is a link to it (a
# device is written in place).
mkdir "$dir/null"
ln -s "$dir/data.bin" "$dir/null/in"
ln -s /dev/null "$dir/null/in_64enc"
for d in "${dests[@]}"; do [[ $d == null ]] || ln -s "$dir/data.bin" "${dest[$d]}/in"; done
encin() { [[ $1 == null ]] && echo "$dir/null/in" || echo "${dest[$1]}/in"; }
cat "$dir/data.bin" >/dev/null

# out DEST NAME: where a leg's output goes.
out() { [[ $1 == null ]] && echo /dev/null || echo "${dest[$1]}/$2"; }
fresh() {  # the output removed and the disk flushed, so no run pays for the last
  [[ $1 == /dev/null ]] || rm -f "$1"
  sync
}
leg() {  # ROUND DEST LEG OUTPUT CMD...
  local r=$1 d=$2 name=$3 o=$4
  shift 4
  fresh "$o"
  bench_time "$dir/times.$d" "$r" "$name" "$@"
}

for ((r = 1; r <= rounds; r++)); do
  for d in "${dests[@]}"; do
    o=$(out "$d" enc.out)
    leg "$r" "$d" "MIME" "$o" "$mime" "$dir/data.bin" "$o"
    [[ $d == null ]] || leg "$r" "$d" "MIME + sync" "$o" sh -c '"$1" "$2" "$3" && sync "$3"' - "$mime" "$dir/data.bin" "$o"
    [[ -x $mime_floor ]] && leg "$r" "$d" "MIME-floor" "$o" "$mime_floor" "$dir/data.bin" "$o"
    ei=$(encin "$d")
    eo=${ei}_64enc
    [[ $d == null ]] && eo=/dev/null
    leg "$r" "$d" "tavro encode" "$eo" "$tavro" encode "$ei"
    [[ -L $dir/null/in_64enc ]] || { echo "bench: tavro encode replaced the link to /dev/null" >&2; exit 1; }
    leg "$r" "$d" "base64 -w 72" "$o" sh -c 'base64 -w 72 "$1" >"$2"' - "$dir/data.bin" "$o"
    leg "$r" "$d" "openssl base64 -e" "$o" openssl base64 -e -in "$dir/data.bin" -out "$o"
    leg "$r" "$d" "cat (encode input)" "$o" sh -c 'cat "$1" >"$2"' - "$dir/data.bin" "$o"

    o=$(out "$d" dec.out)
    leg "$r" "$d" "DEBASE" "$o" "$debase" "$dir/mime.asc" "$o"
    [[ $d == null ]] || leg "$r" "$d" "DEBASE + sync" "$o" sh -c '"$1" "$2" "$3" && sync "$3"' - "$debase" "$dir/mime.asc" "$o"
    [[ -x $debase_floor ]] && leg "$r" "$d" "DEBASE-floor" "$o" "$debase_floor" "$dir/mime.asc" "$o"
    leg "$r" "$d" "tavro decode" "$o" "$tavro" decode "$dir/clean.txt" "$o"
    leg "$r" "$d" "base64 -di" "$o" sh -c 'base64 -di "$1" >"$2"' - "$dir/coreutils.b64" "$o"
    leg "$r" "$d" "openssl base64 -d" "$o" openssl base64 -d -in "$dir/openssl.b64" -out "$o"
    leg "$r" "$d" "cat (decode input)" "$o" sh -c 'cat "$1" >"$2"' - "$dir/mime.asc" "$o"

    # prep cleans its file in place: it has no /dev/null leg, and tr's output
    # goes where prep's file is.
    if [[ $d != null ]]; then
      o=$(out "$d" prep.txt)
      rm -f "$o"
      cp "$dir/coreutils.b64" "$o"
      sync
      bench_time "$dir/times.$d" "$r" "tavro prep" "$tavro" prep "$o"
      [[ $r == 1 ]] && { cmp -s "$o" "$dir/clean.txt" || { echo "bench: tavro prep made other text" >&2; exit 1; }; }
      o=$(out "$d" tr.txt)
      leg "$r" "$d" "tr -d" "$o" sh -c 'tr -d "\r\n " <"$1" >"$2"' - "$dir/coreutils.b64" "$o"
    fi
  done
  if ((r == 1)) && [[ -n ${dest[tmp]} ]]; then
    # Every decoder, once, into a file: each must give the input back.
    o=${dest[tmp]}/check.out
    "$debase" "$dir/mime.asc" "$o" && cmp -s "$o" "$dir/data.bin" || { echo "bench: DEBASE differs" >&2; exit 1; }
    "$tavro" decode "$dir/clean.txt" "$o" && cmp -s "$o" "$dir/data.bin" || { echo "bench: tavro decode differs" >&2; exit 1; }
    base64 -di "$dir/coreutils.b64" >"$o" && cmp -s "$o" "$dir/data.bin" || { echo "bench: base64 -di differs" >&2; exit 1; }
    openssl base64 -d -in "$dir/openssl.b64" -out "$o" && cmp -s "$o" "$dir/data.bin" ||
      { echo "bench: openssl base64 -d differs" >&2; exit 1; }
    rm -f "$o"
  fi
done

for d in "${dests[@]}"; do
  echo
  echo "to $(bench_fs "${dest[$d]}"): medians of $rounds rounds, throughput over the $mib MiB of data"
  bench_table "$dir/times.$d" "$mib"
done

echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
for d in "${dests[@]}"; do
  t=$dir/times.$d
  echo " to $(bench_fs "${dest[$d]}"):"
  bench_ratio "$t" "MIME" "base64 -w 72" "MIME vs base64 -w 72"
  bench_ratio "$t" "MIME" "openssl base64 -e" "MIME vs openssl base64 -e"
  bench_ratio "$t" "MIME-floor" "MIME" "MIME-floor vs MIME (MIME's cost above the floor)"
  bench_ratio "$t" "MIME" "tavro encode" "MIME vs tavro encode"
  [[ $d == null ]] || bench_ratio "$t" "MIME + sync" "tavro encode" "MIME + sync vs tavro encode (both durable)"
  bench_ratio "$t" "DEBASE" "base64 -di" "DEBASE vs base64 -di"
  bench_ratio "$t" "DEBASE" "openssl base64 -d" "DEBASE vs openssl base64 -d"
  bench_ratio "$t" "DEBASE-floor" "DEBASE" "DEBASE-floor vs DEBASE (DEBASE's cost above the floor)"
  bench_ratio "$t" "DEBASE" "tavro decode" "DEBASE vs tavro decode"
  [[ $d == null ]] || bench_ratio "$t" "DEBASE + sync" "tavro decode" "DEBASE + sync vs tavro decode (both durable)"
  if [[ $d != null ]]; then bench_ratio "$t" "tavro prep" "tr -d" "tavro prep vs tr -d"; fi
done
