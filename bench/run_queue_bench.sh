#!/usr/bin/env bash
# Sending what waited in a queue: COUNT messages queued while the server was
# down, then sent in one go, by
#   tavro queue run --all    (the queue that tavro sendmail -t filled, its
#                             account queue = auto; one connection, pipelined)
#   msmtp-runqueue.sh        (msmtp's own queue scripts, as packaged: the queue
#                             that msmtp-enqueue.sh filled; one msmtp a message)
# one after the other in the same run, into aiosmtpd (tests/live/tavro_smtpd.py)
# on 127.0.0.1 without TLS. Only the run is timed; the queue is filled afresh
# before each. Prints the medians of wall and CPU seconds and the ratios of
# one run (above 1: the first is faster).
#
#   bench/run_queue_bench.sh [COUNT [SIZE [ROUNDS]]]     defaults: 1000 4096 3
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
count=${1:-1000}
size=${2:-4096}
rounds=${3:-3}

scripts=/usr/libexec/msmtp/msmtpqueue
bench_need /usr/bin/time=time msmtp=msmtp
[[ -x $scripts/msmtp-runqueue.sh ]] || { echo "bench: $scripts of msmtp is missing" >&2; exit 1; }
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tavro-cli >/dev/null
tavro=$PWD/build/cli/tavro

bench_tmpdir scratch
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
  XDG_STATE_HOME=$scratch/state NETRC=$scratch/netrc
mkdir -p "$HOME" "$XDG_CONFIG_HOME/tavro"
unset TAVRO_PASSWORD
bench_message "$size" "$scratch/msg.crlf"
tr -d '\r' <"$scratch/msg.crlf" >"$scratch/msg.eml"

port=$(bench_free_port)
down=$(bench_free_port)  # nothing listens there: the server is down
mkdir -p "$scratch/maildir"
(cd tests/live && exec /usr/bin/python3 tavro_smtpd.py --listen "127.0.0.1:$port" \
  --maildir "$scratch/maildir" --tls none) &
server=$!
bench_kill_on_exit "$server"
bench_wait_port "$server" "$port"

account() {  # PORT
  cat >"$XDG_CONFIG_HOME/tavro/config" <<EOT
default = bench
[account bench]
server = 127.0.0.1
port = $1
security = none
from = bench@example.org
queue = auto
EOT
  chmod 600 "$XDG_CONFIG_HOME/tavro/config"
}
cat >"$scratch/msmtprc" <<EOT
account default
host 127.0.0.1
port $port
auth off
tls off
from bench@example.org
EOT
chmod 600 "$scratch/msmtprc"

fill_tavro() {
  account "$down"
  local i
  for ((i = 0; i < count; i++)); do "$tavro" sendmail -t <"$scratch/msg.eml" 2>/dev/null; done
  account "$port"
}
fill_msmtp() {
  local i
  for ((i = 0; i < count; i++)); do
    "$scratch/enqueue.sh" -C "$scratch/msmtprc" -t <"$scratch/msg.eml"
  done
}
# msmtp's enqueue names a message by the second: the copy used here names
# them by the nanosecond, or COUNT messages would take COUNT seconds.
sed -e 's/^BASE=.*/BASE="m-$(date +%s%N)"/' "$scripts/msmtp-enqueue.sh" >"$scratch/enqueue.sh"
chmod +x "$scratch/enqueue.sh"
delivered() { find "$scratch/maildir/new" -type f | wc -l; }

bench_machine
echo
echo "$count queued messages of $size bytes, sent in one run, $rounds rounds"
t=$scratch/times
for ((r = 1; r <= rounds; r++)); do
  fill_tavro
  [[ $("$tavro" queue list | wc -l) == "$count" ]] || { echo "bench: tavro queued too few" >&2; exit 1; }
  before=$(delivered)
  bench_time "$t" "$r" "tavro queue run" "$tavro" queue run --all
  (($(delivered) - before == count)) || { echo "bench: tavro queue run sent too few" >&2; exit 1; }
  fill_msmtp
  before=$(delivered)
  bench_time "$t" "$r" "msmtp-runqueue.sh" sh "$scripts/msmtp-runqueue.sh"
  (($(delivered) - before == count)) || { echo "bench: msmtp-runqueue sent too few" >&2; exit 1; }
  find "$scratch/maildir/new" "$scratch/maildir/envelope" -type f -delete 2>/dev/null || true
done
bench_table "$t" - "$count"
echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
bench_ratio "$t" "tavro queue run" "msmtp-runqueue.sh" "tavro queue run vs msmtp-runqueue.sh"
