#!/usr/bin/env bash
# Sends one message with tavro-demo to a private SMTP server on 127.0.0.1 and
# shows what the server received.
#
#   ./demo.sh [FILE]     FILE: the message to send (default: a built-in one)
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tavro-demo

python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-demo.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port, then aiosmtpd on it with the Maildir handler.
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PYTHONPATH="$root/tests/live" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m aiosmtpd -n -l "127.0.0.1:$port" -c tavro_maildir.Handler "$work/Maildir" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the SMTP server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
echo "demo: SMTP server (aiosmtpd, pid $server_pid) on 127.0.0.1:$port"

build/cli/tavro-demo send --server 127.0.0.1 --port "$port" \
  --from demo@example.org --to friend@example.net "$@"

shopt -s nullglob
mails=("$work"/Maildir/new/*)
if ((${#mails[@]} == 0)); then
  echo "demo: nothing arrived" >&2
  exit 1
fi
for mail in "${mails[@]}"; do
  name=$(basename "$mail")
  echo "--- envelope"
  cat "$work/Maildir/envelope/$name"
  echo "--- message as stored ($(wc -c <"$mail") bytes; line ends are CR LF)"
  tr -d '\r' <"$mail"
  echo "---"
done
