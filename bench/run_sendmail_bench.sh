#!/usr/bin/env bash
# Per-process figures for the sendmail way of sending: COUNT messages, each
# handed by a process of its own on standard input with its recipients taken
# from To/Cc/Bcc, as a cron job or a script does, by
#   tavro sendmail -t   (its account from a private accounts file)
#   msmtp -t            (a private msmtprc naming the same server and login)
# one after the other in the same run, into aiosmtpd (tests/live/tavro_smtpd.py)
# on 127.0.0.1: plain, and with STARTTLS and AUTH PLAIN (both clients are
# held to PLAIN: the server's SCRAM costs 4096 PBKDF2 rounds in Python, which
# would measure the server) against a throwaway certificate that both verify.
#
#   bench/run_sendmail_bench.sh [COUNT [SIZE [ROUNDS]]]     defaults: 1000 4096 3
#
# A leg is a small shell that starts COUNT processes one after the other, timed
# as a whole under /usr/bin/time (peak RSS: the largest process); a round runs
# the legs back to back. Prints the medians of wall and CPU seconds per server
# and the ratios of one run (of the medians and the median of the rounds'
# ratios; above 1: the first is faster). aiosmtpd is Python: its share of each
# message is the same for both clients. Postfix is not used: its package puts
# its own sendmail program in place system-wide.
# Compare the CPU seconds too: against aiosmtpd on loopback most of msmtp's
# wall time is waiting (about 40 ms a message in plain, twice that with
# STARTTLS), which its CPU seconds, close to tavro's, do not show.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
count=${1:-1000}
size=${2:-4096}
rounds=${3:-3}

bench_need /usr/bin/time=time msmtp=msmtp
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tavro-cli >/dev/null
python=/usr/bin/python3
tavro=$PWD/build/cli/tavro

bench_tmpdir scratch
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
  XDG_STATE_HOME=$scratch/state NETRC=$scratch/netrc
mkdir -p "$HOME" "$XDG_CONFIG_HOME/tavro"
unset TAVRO_PASSWORD

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  2>/dev/null
user=bench@example.org
password=bench-Secret-1
printf '%s\n' "$password" >"$scratch/password"
chmod 600 "$scratch/password"

# The benchmarks' message with LF line ends, as a local program writes it,
# and a Bcc recipient that -t must send to and take out.
bench_message "$size" "$scratch/msg.crlf"
tr -d '\r' <"$scratch/msg.crlf" | sed '/^To: /a Bcc: hidden@example.net' >"$scratch/msg.eml"

# N FILE COMMAND...: the command N times, one process after the other, each
# reading FILE on its standard input.
cat >"$scratch/procs.sh" <<'SH'
n=$1; file=$2; shift 2
i=0
while [ "$i" -lt "$n" ]; do "$@" <"$file" || exit 1; i=$((i + 1)); done
SH

pids=()
started() { pids+=("$1"); bench_kill_on_exit "$1"; }
plain_port=$(bench_free_port)
starttls_port=$(bench_free_port)
for spec in "none $plain_port" "starttls $starttls_port"; do
  read -r tls port <<<"$spec"
  args=()
  [[ $tls == none ]] || args=(--cert "$scratch/cert.pem" --key "$scratch/key.pem" --user "$user" --password "$password")
  mkdir -p "$scratch/maildir-$tls"
  (cd tests/live && exec "$python" tavro_smtpd.py --listen "127.0.0.1:$port" \
    --maildir "$scratch/maildir-$tls" --tls "$tls" "${args[@]}") &
  started $!
  bench_wait_port "${pids[-1]}" "$port"
done

bench_machine

# compare TITLE PORT none|starttls: both clients, ROUNDS rounds.
compare() {
  local title=$1 port=$2 tls=$3 t=$scratch/times.$2
  if [[ $tls == none ]]; then
    cat >"$XDG_CONFIG_HOME/tavro/config" <<EOF
default = bench
[account bench]
server = 127.0.0.1
port = $port
security = none
from = bench@example.org
EOF
    cat >"$scratch/msmtprc" <<EOF
account default
host 127.0.0.1
port $port
auth off
tls off
from bench@example.org
EOF
  else
    cat >"$XDG_CONFIG_HOME/tavro/config" <<EOF
default = bench
[account bench]
server = 127.0.0.1
port = $port
security = starttls
cafile = $scratch/cert.pem
mechanism = PLAIN
user = $user
password-file = $scratch/password
from = bench@example.org
EOF
    cat >"$scratch/msmtprc" <<EOF
account default
host 127.0.0.1
port $port
tls on
tls_starttls on
tls_trust_file $scratch/cert.pem
auth plain
user $user
passwordeval cat $scratch/password
from bench@example.org
EOF
  fi
  chmod 600 "$XDG_CONFIG_HOME/tavro/config" "$scratch/msmtprc"
  local maildir=$scratch/maildir-$tls before
  echo
  echo "$title: $count messages of $size bytes, one process each, $rounds rounds"
  # A short warm-up each, not reported.
  sh "$scratch/procs.sh" 5 "$scratch/msg.eml" "$tavro" sendmail -t
  sh "$scratch/procs.sh" 5 "$scratch/msg.eml" msmtp -C "$scratch/msmtprc" -t
  for ((r = 1; r <= rounds; r++)); do
    bench_time "$t" "$r" "tavro sendmail -t" sh "$scratch/procs.sh" "$count" "$scratch/msg.eml" \
      "$tavro" sendmail -t
    bench_time "$t" "$r" "msmtp -t" sh "$scratch/procs.sh" "$count" "$scratch/msg.eml" \
      msmtp -C "$scratch/msmtprc" -t
    # Each message is stored as it arrives: the Maildir would only grow.
    find "$maildir/new" "$maildir/envelope" -type f -delete
  done
  bench_table "$t" - "$count"
  sections+=("$title|$t")
}
sections=()

compare "plain, aiosmtpd" "$plain_port" none
compare "STARTTLS + AUTH PLAIN, aiosmtpd" "$starttls_port" starttls

echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
for sec in "${sections[@]}"; do
  bench_ratio "${sec#*|}" "tavro sendmail -t" "msmtp -t" "${sec%%|*}: tavro sendmail -t vs msmtp -t"
done
