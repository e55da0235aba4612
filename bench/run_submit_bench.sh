#!/usr/bin/env bash
# Load figures for submission: tavro::submitMail (tavro-bench-submit), the
# command users run (tavro send with COUNT files) and Python's smtplib, each
# sending COUNT messages of SIZE bytes on ONE connection, in the same run and
# to the same servers:
#   plain     smtp-sink (Postfix's test server, PIPELINING) and aiosmtpd
#   TLS       stunnel in front of smtp-sink (no AUTH)
#   STARTTLS  aiosmtpd (tests/live/tavro_smtpd.py) with AUTH
#   TLS       aiosmtpd as SMTPS with AUTH
# Both clients verify the server's certificate (a throwaway one made here).
#
#   bench/run_submit_bench.sh [COUNT [SIZE [ROUNDS]]]     defaults: 1000 10240 3
#
# Each client is a process of its own under /usr/bin/time; a round runs the
# three back to back. Prints, per server, the medians of wall and CPU seconds
# and each client's own peak RSS, then the ratios of one run (of the medians
# and the median of the rounds' ratios; above 1: the first is faster).
# aiosmtpd is Python too: where it is the bottleneck the ratio says more
# about it than about the clients.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
count=${1:-1000}
size=${2:-10240}
rounds=${3:-3}

bench_need /usr/bin/time=time /usr/sbin/smtp-sink=postfix /usr/bin/stunnel=stunnel4
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-submit tavro-cli >/dev/null
python=/usr/bin/python3
tavro=$PWD/build/cli/tavro

bench_tmpdir scratch
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_STATE_HOME=$scratch/state
pids=()

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  2>/dev/null
user=bench@example.org
password=bench-Secret-1

printf '%s\n' "$password" >"$scratch/password"
chmod 600 "$scratch/password"
bench_message "$size" "$scratch/msg.eml"
mkdir "$scratch/files"
for ((i = 1; i <= count; i++)); do ln "$scratch/msg.eml" "$scratch/files/$i.eml"; done
files=("$scratch"/files/*.eml)
free_port() { bench_free_port; }
wait_port() { bench_wait_port "$@"; }
started() { pids+=("$1"); bench_kill_on_exit "$1"; }

sink_port=$(free_port)
sink_args=()
((EUID == 0)) && sink_args=(-u root)
/usr/sbin/smtp-sink "${sink_args[@]}" "127.0.0.1:$sink_port" 64 &
started $!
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
started $!
wait_port "${pids[-1]}" "$stunnel_port"

plain_port=$(free_port); starttls_port=$(free_port); tls_port=$(free_port)
for spec in "none $plain_port" "starttls $starttls_port" "implicit $tls_port"; do
  read -r tls port <<<"$spec"
  args=()
  [[ $tls == none ]] || args=(--cert "$scratch/cert.pem" --key "$scratch/key.pem" --user "$user" --password "$password")
  mkdir -p "$scratch/maildir-$tls"
  (cd tests/live && exec "$python" tavro_smtpd.py --listen "127.0.0.1:$port" \
    --maildir "$scratch/maildir-$tls" --tls "$tls" "${args[@]}") &
  started $!
  wait_port "${pids[-1]}" "$port"
done

bench_machine

# compare TITLE PORT SECURITY [--ca PEM] [--user U --password P]: the three
# clients, ROUNDS rounds; the command line is given the same server and login.
compare() {
  local title=$1 port=$2 security=$3 t
  shift 3
  local args=(--security "$security" "$@") cli=(--security "$security")
  while (($#)); do
    case $1 in
      --ca) cli+=(--cafile "$2") ;;
      --user) cli+=(--user "$2" --password-file "$scratch/password") ;;
    esac
    shift 2
  done
  t=$scratch/times.${port}
  echo
  echo "$title: $count messages of $size bytes on one connection, $rounds rounds"
  build/bench/tavro-bench-submit --port "$port" --count 20 --size "$size" "${args[@]}" >/dev/null
  for ((r = 1; r <= rounds; r++)); do
    bench_time "$t" "$r" "submitMail" build/bench/tavro-bench-submit --port "$port" --count "$count" --size "$size" "${args[@]}"
    bench_time "$t" "$r" "tavro send FILES" "$tavro" send --server 127.0.0.1 --port "$port" "${cli[@]}" \
      --from bench@example.org --to sink@example.net "${files[@]}"
    bench_time "$t" "$r" "smtplib" "$python" bench/submit_peer.py --port "$port" --count "$count" --size "$size" "${args[@]}"
  done
  bench_table "$t" - "$count"
  sections+=("$title|$t")
}
sections=()

tls_args=(--ca "$scratch/cert.pem" --user "$user" --password "$password")
compare "plain, smtp-sink" "$sink_port" none
compare "TLS, stunnel in front of smtp-sink" "$stunnel_port" tls --ca "$scratch/cert.pem"
compare "plain, aiosmtpd" "$plain_port" none
compare "STARTTLS + AUTH, aiosmtpd" "$starttls_port" starttls "${tls_args[@]}"
compare "TLS + AUTH, aiosmtpd" "$tls_port" tls "${tls_args[@]}"

echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
for sec in "${sections[@]}"; do
  echo " ${sec%%|*}:"
  t=${sec#*|}
  bench_ratio "$t" "submitMail" "smtplib" "submitMail vs smtplib"
  bench_ratio "$t" "tavro send FILES" "smtplib" "tavro send FILES vs smtplib"
  bench_ratio "$t" "submitMail" "tavro send FILES" "submitMail vs tavro send FILES"
done
