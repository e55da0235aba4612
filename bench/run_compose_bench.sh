#!/usr/bin/env bash
# Composing and sending one message with a large attachment, tavro against
# mpack + msmtp in the same run, into Postfix's smtp-sink on 127.0.0.1:
#   tavro send --subject S --attach FILE   (composes, then sends)
#   mpack -o MSG FILE; msmtp < MSG          (composes to a file, then sends)
# Wall time, CPU and the peak resident memory of each step, and tavro's peak
# as a multiple of the attachment: the composed message is held once, its
# data on the wire made in its own buffer.
#   bench/run_compose_bench.sh [MIB]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-20}
need=()
command -v /usr/bin/time >/dev/null || need+=(time)
command -v mpack >/dev/null || need+=(mpack)
command -v msmtp >/dev/null || need+=(msmtp)
command -v smtp-sink >/dev/null || need+=(postfix)
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  sudo_cmd=; [ "$(id -u)" = 0 ] || sudo_cmd=sudo
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tavro-cli >/dev/null

dir=$(mktemp -d)
sink_pid=
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
head -c $((mib << 20)) /dev/urandom >"$dir/data.bin"

# smtp-sink takes and drops every message; a free port from the kernel.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=(); [ "$(id -u)" = 0 ] && user=(-u nobody)  # it will not run as root
smtp-sink "${user[@]}" -c 127.0.0.1:"$port" 16 >"$dir/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
  sleep 0.1
done

row() {  # label, command...
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time" "$@" >/dev/null
  read -r wall user sys rss <"$dir/time"
  last_rss=$rss
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" \
    'BEGIN { printf "%-26s %7.3f s  cpu %6.3f s  max rss %7.1f MiB\n", l, w, u + s, r / 1024 }'
}

cat >"$dir/msmtprc" <<RC
account default
host 127.0.0.1
port $port
auth off
tls off
from ann@example.org
RC
chmod 600 "$dir/msmtprc"

echo "attachment: $mib MiB of random bytes"
row "tavro send --attach" build/cli/tavro send --security none --server 127.0.0.1 --port "$port" \
  --from ann@example.org --to bob@example.net --subject "report" --attach "$dir/data.bin"
((mib > 0)) && awk -v r="$last_rss" -v m="$mib" \
  'BEGIN { printf "%-26s %.2f times the attachment\n", "tavro peak RSS", r / 1024 / m }'
row "mpack -o (compose)" mpack -s report -o "$dir/mpack.eml" "$dir/data.bin"
row "msmtp (send)" sh -c "msmtp -C '$dir/msmtprc' bob@example.net <'$dir/mpack.eml'"
row "mpack + msmtp" sh -c "mpack -s report -o '$dir/m2.eml' '$dir/data.bin' && msmtp -C '$dir/msmtprc' bob@example.net <'$dir/m2.eml'"
echo "(mpack + msmtp: max rss is the larger of the two programs, not their sum)"
