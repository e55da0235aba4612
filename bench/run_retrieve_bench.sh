#!/usr/bin/env bash
# Secure and large retrieval, all against one private Dovecot on 127.0.0.1
# (tavro-bench-retrieve serve), each client a process of its own under
# /usr/bin/time, in one run:
#
# 1. COUNT messages of SIZE bytes, the mailbox filled afresh before every
#    run: the library alone (tavro-bench-retrieve get: retrieveMail, the
#    messages counted in memory) over POP3S and plain; the command users run
#    (tavro check --out DIR) over POP3S and plain; curl over pop3s:// and
#    pop3:// (all URLs in one command, one connection; RETR only, to
#    /dev/null, and over pop3:// each message to a file of its own, on ext4
#    and on tmpfs, beside tavro check --out on tmpfs; tavro also deletes and
#    flushes each file and its folder before DELE, and with --keep, which
#    deletes nothing, as curl does, flushes them all once at the end, before
#    its state says they were fetched); Python's poplib POP3_SSL
#    (RETR + DELE).
# 2. ONE message of LARGE bytes over plain POP3, deleted, the message file
#    copied into Dovecot's Maildir before every run; written to a folder on
#    ext4 (under /tmp) and on tmpfs (/dev/shm): the library (each message
#    written to DIR/N.eml), tavro check --out DIR, tavro check --maildir DIR
#    (which also flushes the file and the folder to the disk before DELE),
#    and curl -o FILE with DELE sent on the same connection (--next -X DELE).
#
# A round runs every leg back to back; rounds follow one another. Prints the
# medians of wall and CPU seconds and of each client's own peak RSS, and the
# ratios of one run (of the medians, and the median of the rounds' ratios).
#
#   bench/run_retrieve_bench.sh [COUNT [SIZE [LARGE [ROUNDS]]]]
#                                  defaults: 1000 10240 52428800 5
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
count=${1:-1000}
size=${2:-10240}
large=${3:-52428800}
rounds=${4:-5}

bench_need /usr/bin/time=time curl=curl
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-retrieve tavro-cli >/dev/null
bench=$PWD/build/bench/tavro-bench-retrieve
# TAVRO_CLI: another tavro to measure beside the same peers (an earlier build).
tavro=${TAVRO_CLI:-$PWD/build/cli/tavro}

bench_tmpdir work
declare -A dest=([ext4]="" [tmpfs]="")
bench_tmpdir dest[ext4] /tmp
dests=(ext4)
if [[ -d /dev/shm && -w /dev/shm ]]; then
  bench_tmpdir dest[tmpfs] /dev/shm
  dests+=(tmpfs)
fi
# The command line keeps its settings and state in folders of the run's own.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state

coproc SERVER { "$bench" serve; }
server_pid=$SERVER_PID
# End of input stops the server; waiting for it lets its Dovecot go too.
bench_on_exit "exec ${SERVER[1]}>&-; wait $server_pid"
read -r plain pop3s ca user pass <&"${SERVER[0]}"
ask() { echo "$*" >&"${SERVER[1]}"; read -r reply <&"${SERVER[0]}"; echo "$reply"; }
fill() { [[ $(ask fill "$1" "$2") == ok ]] || { echo "bench: fill failed" >&2; exit 1; }; }
put() { [[ $(ask put "$1") == ok ]] || { echo "bench: put failed" >&2; exit 1; }; }
# A client may leave without reading the reply to its QUIT, and Dovecot
# expunges only then: the mailbox is given a moment to settle.
expect_left() {  # LEG N
  local n tries=0
  while n=$(ask count); [[ $n != "$2" ]] && ((++tries < 50)); do sleep 0.1; done
  [[ $n == "$2" ]] || { echo "bench: $1 left $n messages, expected $2" >&2; exit 1; }
}
printf '%s\n' "$pass" >"$work/password"
chmod 600 "$work/password"

bench_machine
echo "Dovecot on 127.0.0.1: POP3 port $plain, POP3S port $pop3s"

check_plain=("$tavro" check --security none --server 127.0.0.1 --port "$plain" --user "$user"
  --password-file "$work/password")
check_tls=("$tavro" check --security tls --cafile "$ca" --server 127.0.0.1 --port "$pop3s"
  --user "$user" --password-file "$work/password")
curl_urls() {  # COUNT pop3|pop3s [DIR]: to /dev/null, or each message to DIR/N.eml
  local n=$1 urls=() base="pop3s://127.0.0.1:$pop3s" i
  [[ $2 == pop3 ]] && base="pop3://127.0.0.1:$plain"
  if [[ -n ${3:-} ]]; then
    curl -sS --fail --cacert "$ca" -u "$user:$pass" "$base/[1-$n]" -o "$3/#1.eml"
    return
  fi
  for ((i = 1; i <= n; i++)); do urls+=("$base/$i"); done
  curl -sS --fail --cacert "$ca" -u "$user:$pass" "${urls[@]}" -o /dev/null
}
cat >"$work/pop3s_peer.py" <<'PY'
import poplib, ssl, sys
port, ca, user, pw = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
c = poplib.POP3_SSL("127.0.0.1", port, context=ssl.create_default_context(cafile=ca))
c.user(user); c.pass_(pw)
n = c.stat()[0]
for i in range(n, 0, -1):
    c.retr(i); c.dele(i)
c.quit()
PY
export -f curl_urls
export pop3s plain ca user pass

# small LEG LEFT CMD...: one run on a freshly filled mailbox. $out is an
# empty folder on ext4 and $fast one on tmpfs (or ext4 without one), for the
# legs that write each message to a file of its own.
out=$work/out
fast=${dest[tmpfs]:-$work}/out
small() {
  local leg=$1 left=$2
  shift 2
  fill "$count" "$size"
  rm -rf "$out" "$fast" "$XDG_STATE_HOME"
  mkdir "$out" "$fast"
  bench_time "$work/small" "$r" "$leg" "$@"
  expect_left "$leg" "$left"
}
echo
echo "1. $count messages of $size bytes, $rounds rounds"
for ((r = 1; r <= rounds; r++)); do
  small "library POP3S" 0 "$bench" get tls "$pop3s" "$ca" "$user" "$pass"
  small "library plain" 0 "$bench" get none "$plain" "$ca" "$user" "$pass"
  small "tavro check POP3S --out" 0 "${check_tls[@]}" --out "$out"
  small "tavro check plain --out" 0 "${check_plain[@]}" --out "$out"
  [[ $(find "$out" -type f | wc -l) == "$count" ]] || { echo "bench: tavro check wrote too few" >&2; exit 1; }
  small "tavro check plain --out tmpfs" 0 "${check_plain[@]}" --out "$fast"
  small "tavro check plain --keep --out" "$count" "${check_plain[@]}" --keep --out "$out"
  [[ $(find "$out" -type f | wc -l) == "$count" ]] || { echo "bench: tavro check --keep wrote too few" >&2; exit 1; }
  small "curl pop3s RETR only" "$count" bash -c "curl_urls $count pop3s"
  small "curl pop3 RETR only" "$count" bash -c "curl_urls $count pop3"
  small "curl pop3 RETR to files" "$count" bash -c "curl_urls $count pop3 $out"
  small "curl pop3 RETR to tmpfs" "$count" bash -c "curl_urls $count pop3 $fast"
  [[ $(find "$fast" -type f | wc -l) == "$count" ]] || { echo "bench: curl wrote too few" >&2; exit 1; }
  small "poplib POP3S" 0 /usr/bin/python3 "$work/pop3s_peer.py" "$pop3s" "$ca" "$user" "$pass"
done
bench_table "$work/small" - "$count"
echo " ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
t=$work/small
bench_ratio "$t" "library plain" "curl pop3 RETR only" "library plain vs curl pop3://"
bench_ratio "$t" "library POP3S" "curl pop3s RETR only" "library POP3S vs curl pop3s://"
bench_ratio "$t" "library POP3S" "poplib POP3S" "library POP3S vs poplib"
bench_ratio "$t" "library POP3S" "tavro check POP3S --out" "library POP3S vs tavro check POP3S"
bench_ratio "$t" "tavro check plain --out" "curl pop3 RETR only" "tavro check plain vs curl pop3:// to /dev/null"
bench_ratio "$t" "tavro check plain --out" "curl pop3 RETR to files" "tavro check plain vs curl pop3:// to files"
bench_ratio "$t" "tavro check plain --out tmpfs" "curl pop3 RETR to tmpfs" "tavro check plain vs curl pop3:// on tmpfs"
bench_ratio "$t" "tavro check plain --keep --out" "curl pop3 RETR to files" "tavro check plain --keep vs curl pop3:// to files"
bench_ratio "$t" "tavro check POP3S --out" "curl pop3s RETR only" "tavro check POP3S vs curl pop3s://"
bench_ratio "$t" "tavro check POP3S --out" "poplib POP3S" "tavro check POP3S vs poplib"

# The large message, CRLF line ends as on the wire, no line beginning with
# a full stop.
python3 - "$large" "$work/large.eml" <<'PY'
import sys
size, path = int(sys.argv[1]), sys.argv[2]
head = b"From: bench@example.org\r\nTo: sink@example.net\r\nSubject: large\r\n\r\n"
line = bytes(ord("a") + i % 26 for i in range(76)) + b"\r\n"
with open(path, "wb") as f:
    f.write(head)
    n = max(0, (size - len(head)) // len(line))
    for _ in range(n // 1024):
        f.write(line * 1024)
    f.write(line * (n % 1024))
PY
large_bytes=$(stat -c %s "$work/large.eml")
# big DEST LEG CMD...: one run on the mailbox holding the large message only.
big() {
  local d=$1 leg=$2
  shift 2
  put "$work/large.eml"
  rm -rf "${dest[$d]}/out"
  mkdir "${dest[$d]}/out"
  sync
  bench_time "$work/big.$d" "$r" "$leg" "$@"
  expect_left "$leg" 0
  local got
  got=$(find "${dest[$d]}/out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  # (A Maildir keeps LF line ends: a little under the bytes on the wire.)
  ((got * 100 >= large_bytes * 95)) || { echo "bench: $leg wrote $got bytes of $large_bytes" >&2; exit 1; }
}
echo
echo "2. one message of $large_bytes bytes over plain POP3, deleted; $rounds rounds"
for d in "${dests[@]}"; do echo "   $d: $(bench_fs "${dest[$d]}")"; done
for ((r = 1; r <= rounds; r++)); do
  for d in "${dests[@]}"; do
    o=${dest[$d]}/out
    big "$d" "library" "$bench" get none "$plain" "$ca" "$user" "$pass" "$o"
    big "$d" "tavro check --out" "${check_plain[@]}" --out "$o"
    big "$d" "tavro check --maildir" "${check_plain[@]}" --maildir "$o/md"
    big "$d" "curl -o (RETR + DELE)" curl -sS --fail -u "$user:$pass" -o "$o/1.eml" \
      "pop3://127.0.0.1:$plain/1" --next -sS --fail -u "$user:$pass" -X DELE -I "pop3://127.0.0.1:$plain/1"
  done
done
for d in "${dests[@]}"; do
  echo " to $(bench_fs "${dest[$d]}"):"
  bench_table "$work/big.$d" "$(awk -v b="$large_bytes" 'BEGIN { print b / 1048576 }')"
done

echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
echo " 1. $count x $size bytes:"
bench_ratio "$work/small" "tavro check plain --keep --out" "curl pop3 RETR to files" "tavro check plain --keep vs curl pop3:// to files"
bench_ratio "$work/small" "tavro check plain --out" "curl pop3 RETR to files" "tavro check plain vs curl pop3:// to files"
bench_ratio "$work/small" "tavro check plain --out tmpfs" "curl pop3 RETR to tmpfs" "tavro check plain vs curl pop3:// on tmpfs"
bench_ratio "$work/small" "library plain" "tavro check plain --out" "library plain vs tavro check plain"
for d in "${dests[@]}"; do
  t=$work/big.$d
  echo " 2. one large message to $d:"
  bench_ratio "$t" "library" "curl -o (RETR + DELE)" "library vs curl"
  bench_ratio "$t" "tavro check --out" "curl -o (RETR + DELE)" "tavro check --out vs curl"
  bench_ratio "$t" "tavro check --maildir" "curl -o (RETR + DELE)" "tavro check --maildir vs curl"
  bench_ratio "$t" "library" "tavro check --out" "library vs tavro check --out"
done
