#!/usr/bin/env bash
# Load figures for submission: tavro::submitMail against Python's smtplib,
# each sending COUNT messages of SIZE bytes on ONE connection, in the same run
# and to the same servers:
#   plain     smtp-sink (Postfix's test server, PIPELINING) and aiosmtpd
#   TLS       stunnel in front of smtp-sink (no AUTH)
#   STARTTLS  aiosmtpd (tests/live/tavro_smtpd.py) with AUTH
#   TLS       aiosmtpd as SMTPS with AUTH
# Both clients verify the server's certificate (a throwaway one made here).
#
#   bench/run_submit_bench.sh [COUNT [SIZE [ROUNDS]]]     defaults: 1000 10240 3
#
# Prints, per server, client and round, the messages per second, the wall and
# CPU seconds, then the ratio of smtplib's wall time to tavro's (above 1:
# tavro is faster). aiosmtpd is Python too: where it is the bottleneck the
# ratio says more about it than about the clients.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
size=${2:-10240}
rounds=${3:-3}

if [[ $(dpkg-query -W -f='${db:Status-Abbrev}' postfix 2>/dev/null) != ii* ]]; then
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
fi
scripts/install-deps.sh postfix stunnel4
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-submit
python=/usr/bin/python3

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  2>/dev/null
user=bench@example.org
password=bench-Secret-1

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {  # pid port
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || { echo "bench: a server did not start" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: a server did not listen" >&2
  exit 1
}

sink_port=$(free_port)
sink_args=()
((EUID == 0)) && sink_args=(-u root)
/usr/sbin/smtp-sink "${sink_args[@]}" "127.0.0.1:$sink_port" 64 &
pids+=($!)
wait_port "${pids[-1]}" "$sink_port"

# TLS in front of smtp-sink: both clients pay the same TLS, and the server
# side is C throughout, so the figures are the clients' own.
stunnel_port=$(free_port)
cat >"$scratch/stunnel.conf" <<EOF
foreground = yes
pid =
[smtps]
accept = 127.0.0.1:$stunnel_port
connect = 127.0.0.1:$sink_port
cert = $scratch/cert.pem
key = $scratch/key.pem
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
EOF
/usr/bin/stunnel "$scratch/stunnel.conf" 2>/dev/null &
pids+=($!)
wait_port "${pids[-1]}" "$stunnel_port"

plain_port=$(free_port); starttls_port=$(free_port); tls_port=$(free_port)
for spec in "none $plain_port" "starttls $starttls_port" "implicit $tls_port"; do
  read -r tls port <<<"$spec"
  args=()
  [[ $tls == none ]] || args=(--cert "$scratch/cert.pem" --key "$scratch/key.pem" --user "$user" --password "$password")
  mkdir -p "$scratch/maildir-$tls"
  (cd tests/live && exec "$python" tavro_smtpd.py --listen "127.0.0.1:$port" \
    --maildir "$scratch/maildir-$tls" --tls "$tls" "${args[@]}") &
  pids+=($!)
  wait_port "${pids[-1]}" "$port"
done

line() {  # name command...: one client's line
  local name=$1 out
  shift
  out=$("$@")
  awk -v line="$out" -v name="$name" 'BEGIN {
    n = split(line, kv, " ")
    for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    printf "  %-8s %6d msgs %8.3f s %9.1f msg/s   cpu %6.3f s (user %.3f, sys %.3f)\n",
      name, v["messages"], v["wall_s"], v["msgs_per_s"], v["user_s"] + v["sys_s"], v["user_s"], v["sys_s"]
    print v["wall_s"] > "/dev/stderr"
  }'
}

compare() {  # title port security-args...
  local title=$1 port=$2 t s tsum=0 ssum=0
  shift 2
  echo "$title: $count messages of $size bytes on one connection, $rounds rounds"
  build/bench/tavro-bench-submit --port "$port" --count 20 --size "$size" "$@" >/dev/null
  for ((r = 1; r <= rounds; r++)); do
    { t=$(line tavro build/bench/tavro-bench-submit --port "$port" --count "$count" --size "$size" "$@" 2>&1 >&3); } 3>&1
    { s=$(line smtplib "$python" bench/submit_peer.py --port "$port" --count "$count" --size "$size" "$@" 2>&1 >&3); } 3>&1
    tsum=$(awk -v a="$tsum" -v b="$t" 'BEGIN { print a + b }')
    ssum=$(awk -v a="$ssum" -v b="$s" 'BEGIN { print a + b }')
  done
  awk -v t="$tsum" -v s="$ssum" 'BEGIN { printf "  ratio smtplib/tavro (wall): %.2f\n", s / t }'
}

tls_args=(--ca "$scratch/cert.pem" --user "$user" --password "$password")
compare "plain, smtp-sink" "$sink_port" --security none
compare "TLS, stunnel in front of smtp-sink" "$stunnel_port" --security tls --ca "$scratch/cert.pem"
compare "plain, aiosmtpd" "$plain_port" --security none
compare "STARTTLS + AUTH, aiosmtpd" "$starttls_port" --security starttls "${tls_args[@]}"
compare "TLS + AUTH, aiosmtpd" "$tls_port" --security tls "${tls_args[@]}"
