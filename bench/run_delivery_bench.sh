#!/usr/bin/env bash
# Delivery figures: COUNT messages of SIZE bytes retrieved from one private
# Dovecot on 127.0.0.1 over POP3S into a Maildir and deleted on the server,
# by three programs, each on a mailbox filled afresh:
#   tavro      check --maildir: each message written to tmp/, fsynced, moved
#              to new/ and new/ fsynced, before its DELE is sent
#   getmail    getmail6's Maildir destination: a child process per message
#              writes tmp/, fsyncs the file and links it into new/ (the
#              folder is not fsynced); DELE for each once it is delivered
#   fetchmail  --mda safecat: a process per message that writes tmp/,
#              fsyncs the file and links it into new/; fetchmail sends DELE
#              once the MDA exited 0
# getmail will not deliver as root, so when started as root every leg (all
# three, alike) runs as the unprivileged user BENCH_USER (default nobody),
# in a working folder that user owns; the programs are copied there, so
# that the checkout may lie in a folder that user cannot enter.
#
# Prints wall and CPU seconds and the peak RSS (/usr/bin/time -f %M) of each
# leg, the median of RUNS runs (default 3), and the ratios tavro/peer.
#
#   bench/run_delivery_bench.sh [COUNT [SIZE [RUNS]]]    defaults: 3000 61440 3
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
count=${1:-3000}
size=${2:-61440}
runs=${3:-3}

command -v getmail >/dev/null && command -v fetchmail >/dev/null && command -v safecat >/dev/null &&
  command -v setpriv >/dev/null || scripts/install-deps.sh getmail6 fetchmail safecat util-linux

cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-retrieve tavro-cli >/dev/null
bench=build/bench/tavro-bench-retrieve
work=$(mktemp -d)
server_pid=
cleanup() {
  # End of input stops the server; wait so that its Dovecot is gone too.
  if [[ -n $server_pid ]]; then
    [[ -n ${SERVER[1]:-} ]] && eval "exec ${SERVER[1]}>&-"
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
bench_on_exit cleanup

coproc SERVER { "$bench" serve; }
server_pid=$SERVER_PID
read -r _ pop3s ca_src user pass <&"${SERVER[0]}"
fill() { echo "fill $count $size" >&"${SERVER[1]}"; read -r _ <&"${SERVER[0]}"; }
left() { echo count >&"${SERVER[1]}"; read -r n <&"${SERVER[0]}"; echo "$n"; }

mkdir -p "$work/bin" "$work/home"
cp build/cli/tavro "$work/bin/"
cp -L build/engine/libtavro.so.0 "$work/bin/"
cp "$ca_src" "$work/ca.pem"
as=()
if ((EUID == 0)); then
  runner=${BENCH_USER:-nobody}
  group=$(id -gn "$runner")
  chown -R "$runner:$group" "$work"
  as=(setpriv --reuid="$runner" --regid="$group" --clear-groups --)
fi
md=$work/md
ca=$work/ca.pem

cat >"$work/getmailrc" <<RC
[retriever]
type = SimplePOP3SSLRetriever
server = 127.0.0.1
port = $pop3s
username = $user
password = $pass
ca_certs = $ca
[destination]
type = Maildir
path = $md/
[options]
delete = true
read_all = true
verbose = 0
RC
cat >"$work/fetchmailrc" <<RC
poll 127.0.0.1 service $pop3s protocol pop3 user "$user" password "$pass"
  ssl sslcertfile "$ca" sslcertck sslcommonname localhost nokeep fetchall
  mda "safecat $md/tmp $md/new"
RC
chmod 600 "$work/fetchmailrc"
((EUID == 0)) && chown "$runner:$group" "$work/getmailrc" "$work/fetchmailrc"

fresh_maildir() {
  rm -rf "$md"
  "${as[@]}" mkdir -p "$md"/{tmp,new,cur}
}

# One run of a leg; appends "WALL CPU RSS" to $work/NAME.
measure() {  # NAME CMD...
  local name=$1; shift
  fill; fresh_maildir
  if ! "${as[@]}" env HOME="$work/home" LD_LIBRARY_PATH="$work/bin" \
      /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$@" >/dev/null 2>"$work/err"; then
    echo "$name failed:" >&2; cat "$work/err" >&2; exit 1
  fi
  local w u s m got
  read -r w u s m < <(tail -1 "$work/time")
  got=$(find "$md/new" -type f | wc -l)
  # A client may leave without reading the reply to its QUIT, and Dovecot
  # expunges only then: the mailbox is given a moment to empty.
  local n tries=0
  while n=$(left); [[ $n != 0 ]] && ((++tries < 50)); do sleep 0.1; done
  [[ $got == "$count" && $n == 0 ]] || { echo "$name: $got delivered, $n left" >&2; exit 1; }
  echo "$w $(echo "$u + $s" | bc -l) $m $s" >>"$work/$name"
}

# The median of each column of NAME's runs: "WALL CPU RSS SYS".
median() {
  local col out=()
  for col in 1 2 3 4; do
    out+=("$(cut -d' ' -f$col "$work/$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')")
  done
  echo "${out[*]}"
}

bench_machine
echo "the Maildir: $(bench_fs "$work")"
legs=(tavro getmail fetchmail)
for ((r = 1; r <= runs; ++r)); do
  measure tavro env TAVRO_PASSWORD="$pass" "$work/bin/tavro" check --server 127.0.0.1 --port "$pop3s" \
    --security tls --cafile "$ca" --user "$user" --maildir "$md"
  measure getmail getmail --rcfile "$work/getmailrc" --getmaildir "$work/home"
  measure fetchmail fetchmail -f "$work/fetchmailrc" --nodetach --silent --idfile "$work/home/fetchids"
done

echo "$count messages of $size bytes over POP3S into a Maildir, median of $runs run(s)${as:+, as ${runner}}"
# Of the CPU time, the kernel's (system) share is told too: with a file made
# and flushed per message it is most of it, spent by the file system.
declare -A W C M S
for leg in "${legs[@]}"; do
  read -r W[$leg] C[$leg] M[$leg] S[$leg] < <(median "$leg")
  printf '  %-10s wall %7.2f s   cpu %7.2f s (system %5.2f s)   peak RSS %7.1f MiB\n' "$leg" \
    "${W[$leg]}" "${C[$leg]}" "${S[$leg]}" "$(echo "${M[$leg]} / 1024" | bc -l)"
done
for peer in getmail fetchmail; do
  printf '  tavro/%-9s wall %5.2f   cpu %5.2f   peak RSS %5.2f\n' "$peer" \
    "$(echo "${W[tavro]} / ${W[$peer]}" | bc -l)" "$(echo "${C[tavro]} / ${C[$peer]}" | bc -l)" \
    "$(echo "${M[tavro]} / ${M[$peer]}" | bc -l)"
done
