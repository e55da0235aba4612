#!/usr/bin/env bash
# Load figures for sending: tavro against Python's smtplib, both through one
# smtp-sink (Postfix's test server) on a free loopback port, in the same run.
# Each client sends COUNT messages of SIZE bytes, one connection per message.
#
#   bench/run_smtp_bench.sh [COUNT [SIZE [ROUNDS]]]     defaults: 1000 10240 3
#
# Reports, per client and round: messages per second, wall seconds, the
# client's CPU seconds (user + sys, of the sending alone) and the CPU seconds
# that smtp-sink spent meanwhile. smtp-sink is a cheap sink, not a byte-exact
# server: the live tests check what is stored.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
size=${2:-10240}
rounds=${3:-3}

if [[ $(dpkg-query -W -f='${db:Status-Abbrev}' postfix 2>/dev/null) != ii* ]]; then
  # smtp-sink needs no mail system set up; Postfix's own is left unconfigured.
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
fi
scripts/install-deps.sh postfix
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
micro=()
# (The list is read whole: grep -q would cut it short, and pipefail fail it.)
targets=$(cmake --build build --target help)
grep -q '^tavro-bench-micro:' <<<"$targets" && micro=(tavro-bench-micro)
cmake --build build --target tavro-bench-smtp "${micro[@]}"
python=/usr/bin/python3

# The sending window saves its position when it closes: into a folder of the
# run's own, not into the user's settings.
scratch=$(mktemp -d)
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data

port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sink_args=()
((EUID == 0)) && sink_args=(-u root)
/usr/sbin/smtp-sink "${sink_args[@]}" "127.0.0.1:$port" 64 &
sink_pid=$!
trap 'kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 200); do
  kill -0 "$sink_pid" 2>/dev/null || { echo "bench: smtp-sink did not start" >&2; exit 1; }
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

tick=$(getconf CLK_TCK)
sink_cpu() {  # utime + stime of smtp-sink, in clock ticks
  local stat
  stat=$(<"/proc/$sink_pid/stat")
  stat=${stat##*) }  # fields after the command name; utime, stime are 12 and 13 here
  read -r -a f <<<"$stat"
  echo $((f[11] + f[12]))
}

run() {  # name command...: runs one client and prints its line plus the sink's CPU
  local name=$1 before after line
  shift
  before=$(sink_cpu)
  line=$("$@")
  after=$(sink_cpu)
  awk -v line="$line" -v sink=$(((after - before))) -v tick="$tick" -v name="$name" 'BEGIN {
    n = split(line, kv, " ")
    for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    printf "%-8s %6d msgs %8.3f s %9.1f msg/s   client cpu %6.3f s (user %.3f, sys %.3f)   smtp-sink cpu %6.3f s\n",
      name, v["messages"], v["wall_s"], v["msgs_per_s"], v["user_s"] + v["sys_s"], v["user_s"], v["sys_s"], sink / tick
  }'
}

echo "smtp-sink on 127.0.0.1:$port; $count messages of $size bytes per client and round"
# One short warm-up each, not reported.
build/bench/tavro-bench-smtp --port "$port" --count 50 --size "$size" >/dev/null
"$python" bench/smtp_peer.py --port "$port" --count 50 --size "$size" >/dev/null
for ((r = 1; r <= rounds; r++)); do
  run tavro build/bench/tavro-bench-smtp --port "$port" --count "$count" --size "$size"
  run smtplib "$python" bench/smtp_peer.py --port "$port" --count "$count" --size "$size"
done

if ((${#micro[@]})); then
  echo "micro-benchmarks:"
  build/bench/tavro-bench-micro --benchmark_min_time=0.2 2>/dev/null | sed -n '/^BM_/p'
else
  echo "no micro-benchmarks: Google Benchmark (libbenchmark-dev) is not installed"
fi
