#!/usr/bin/env bash
# What an idle window costs: tavro check against a server that greets and
# then says nothing, with its windows drawn on a private Xvfb (--gui) and
# without. Prints, for each, the CPU seconds (user + sys, all threads, from
# /proc/PID/stat while it still runs) over SECONDS of idling and since it
# started, and how many times its threads returned from a wait (epoll_wait,
# epoll_pwait, poll, ppoll) while it idled: the wake-ups, counted by strace
# attached for those SECONDS. An idle loop shows both near zero.
#
#   bench/run_gui_idle.sh [SECONDS]      default: 10
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
seconds=${1:-10}

scripts/install-deps.sh strace
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tavro-cli tavro-qt >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
bench_on_exit cleanup
mkdir -m 700 "$work/runtime" "$work/config"
echo pw >"$work/pw"
chmod 600 "$work/pw"

# The silent server: greets each connection, then reads until it is closed.
cat >"$work/silent.py" <<'PY'
import socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
def hold(c):
    c.sendall(b"+OK ready\r\n")
    while c.recv(4096):
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=hold, args=(c,), daemon=True).start()
PY
python3 "$work/silent.py" >"$work/port" &
pids+=($!)
until [ -s "$work/port" ]; do sleep 0.1; done
port=$(cat "$work/port")

Xvfb -displayfd 3 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/display" &
pids+=($!)
until [ -s "$work/display" ]; do sleep 0.1; done
display=:$(head -n1 "$work/display")

run_env=(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u DISPLAY XDG_RUNTIME_DIR="$work/runtime"
  XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/config" XDG_DATA_HOME="$work/config")
check=(build/cli/tavro check --security none --server 127.0.0.1 --port "$port" --user ann
  --password-file "$work/pw" --maildir "$work/mail")

ticks=$(getconf CLK_TCK)
settle=2
# CPU seconds (user + sys, every thread) that process $1 has used so far:
# fields 14 and 15, counted after the command's name, which may hold spaces.
cpu_now() {
  awk -v t="$ticks" '{ sub(/.*\) /, ""); printf "%.3f", ($12 + $13) / t }' "/proc/$1/stat"
}
# One run: tavro started, left $settle s to connect and draw, then watched
# for $seconds: its CPU in that time, its CPU since it started, and the
# returns from its threads' waits counted by strace attached meanwhile.
measure() {
  local extra=$1 display_env=$2
  "${run_env[@]}" $display_env "${check[0]}" $extra "${check[@]:1}" >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep "$settle"
  local before after
  before=$(cpu_now "$pid")
  timeout -s INT "$seconds" strace -f -c -o "$work/strace" -p "$pid" \
    -e trace=epoll_wait,epoll_pwait,poll,ppoll 2>/dev/null || true
  after=$(cpu_now "$pid")
  # A stop asked for mid-dialogue waits for the server's goodbye, which the
  # silent server never sends: after a few seconds it is killed.
  kill -TERM "$pid"
  local tries=0
  while kill -0 "$pid" 2>/dev/null && ((++tries < 30)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local waits
  waits=$(awk '$NF == "total" { print $4 }' "$work/strace")
  awk -v b="$before" -v a="$after" -v w="${waits:-0}" 'BEGIN { printf "%12.3f %12.3f %10d", a - b, a, w }'
}

bench_machine
printf '%-18s %12s %12s %10s\n' "tavro check" "CPU idle s" "CPU total s" "wake-ups"
printf '%-18s %s\n' "without windows" "$(measure "" "")"
printf '%-18s %s\n' "--gui on Xvfb" "$(measure --gui "DISPLAY=$display")"
echo "(idle: the ${seconds} s after the first ${settle} s, with the server silent)"
