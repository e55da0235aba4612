#!/usr/bin/env bash
# Delivery figures: COUNT messages of SIZE bytes retrieved from one private
# Dovecot on 127.0.0.1 over POP3S into a Maildir, deleted on the server, by
# tavro check --maildir, getmail (getmail6, a Maildir destination) and
# fetchmail (--mda writing each message to a file of the Maildir), each run
# on a mailbox filled afresh. Prints wall and CPU seconds and the peak RSS
# (/usr/bin/time -f %M) of each.
#
#   bench/run_delivery_bench.sh [COUNT [SIZE]]      defaults: 3000 61440
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-3000}
size=${2:-61440}

command -v getmail >/dev/null && command -v fetchmail >/dev/null || scripts/install-deps.sh getmail6 fetchmail

cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-retrieve tavro-cli >/dev/null
bench=build/bench/tavro-bench-retrieve
tavro=build/cli/tavro
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

coproc SERVER { "$bench" serve; }
read -r plain pop3s ca user pass <&"${SERVER[0]}"
fill() { echo "fill $count $size" >&"${SERVER[1]}"; read -r _ <&"${SERVER[0]}"; }
left() { echo count >&"${SERVER[1]}"; read -r n <&"${SERVER[0]}"; echo "$n"; }

fresh_maildir() { rm -rf "$work/md"; mkdir -p "$work/md"/{tmp,new,cur}; }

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
path = $work/md/
[options]
delete = true
read_all = true
verbose = 0
RC
cat >"$work/fetchmailrc" <<RC
poll 127.0.0.1 service $pop3s protocol pop3 user "$user" password "$pass"
  ssl sslcertfile "$ca" sslcertck no keep no fetchall
  mda "f=\$(mktemp $work/md/tmp/m.XXXXXX) && cat > \$f && mv \$f $work/md/new/"
RC
chmod 600 "$work/fetchmailrc"

measure() {  # NAME CMD...
  local name=$1; shift
  fill; fresh_maildir
  if ! /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$@" >/dev/null 2>"$work/err"; then
    echo "$name failed:" >&2; cat "$work/err" >&2; exit 1
  fi
  read -r w u s m < <(tail -1 "$work/time")
  local got; got=$(find "$work/md/new" -type f | wc -l)
  [[ $got == "$count" && $(left) == 0 ]] || { echo "$name: $got delivered" >&2; exit 1; }
  printf '  %-12s wall %7.2f s   cpu %7.2f s   peak RSS %6d KiB\n' "$name" "$w" \
    "$(echo "$u + $s" | bc -l)" "$m"
}

echo "$count messages of $size bytes over POP3S into a Maildir"
measure tavro env TAVRO_PASSWORD="$pass" "$tavro" check --server 127.0.0.1 --port "$pop3s" \
  --security tls --cafile "$ca" --user "$user" --maildir "$work/md"
measure getmail getmail --rcfile "$work/getmailrc" --getmaildir "$work"
measure fetchmail fetchmail -f "$work/fetchmailrc" --nodetach --silent --idfile "$work/fetchids"
