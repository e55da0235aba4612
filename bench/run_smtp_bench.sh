#!/usr/bin/env bash
# Sending figures, every client into one smtp-sink (Postfix's test server) on
# a free loopback port, in one run, each client a process of its own under
# /usr/bin/time (wall, CPU, its own peak RSS):
#
# 1. COUNT messages of SIZE bytes, ONE CONNECTION PER MESSAGE: the classic
#    sendMail (tavro-bench-smtp, waits for each dialogue), submitMail once
#    per message (tavro-bench-submit --each), Python's smtplib
#    (smtp_peer.py), and smtp-source -m COUNT.
# 2. The same, ALL ON ONE CONNECTION: submitMail (tavro-bench-submit), the
#    command users run (tavro send with COUNT files), smtplib sending every
#    message on one connection (submit_peer.py), smtp-source -d -m COUNT -s 1.
# 3. PER PROCESS: PROCS (default 200) sequential `tavro send FILE` processes,
#    beside the bare dialogue in a process already running (submitMail once
#    per message, PROCS messages), the bare dialogue in a process of its own
#    per message (tavro-bench-bare-send: C on the C library alone, the floor
#    of a process per message), smtp-source -m 1 and msmtp per process (PROCS
#    processes each) and /bin/true per process (the cost of a process start
#    alone); the time per message and the ratios.
#
# A round runs every leg back to back; rounds follow one another. Ratios of
# one run: of the medians, and the median of the rounds' ratios. smtp-sink is
# a cheap sink, not a byte-exact server: the live tests check what is stored.
#
#   bench/run_smtp_bench.sh [COUNT [SIZE [ROUNDS [PROCS]]]]   defaults: 1000 10240 3 200
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
count=${1:-1000}
size=${2:-10240}
rounds=${3:-3}
procs=${4:-200}

bench_need /usr/bin/time=time /usr/sbin/smtp-sink=postfix /usr/sbin/smtp-source=postfix msmtp=msmtp
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
micro=()
# (The list is read whole: grep -q would cut it short, and pipefail fail it.)
targets=$(cmake --build build --target help)
grep -q '^tavro-bench-micro:' <<<"$targets" && micro=(tavro-bench-micro)
cmake --build build --target tavro-bench-smtp tavro-bench-submit tavro-bench-bare-send tavro-cli \
  "${micro[@]}" >/dev/null
python=/usr/bin/python3
tavro=$PWD/build/cli/tavro

bench_tmpdir scratch
# The sending window saves its position when it closes, the command line its
# settings: into folders of the run's own, not into the user's.
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_STATE_HOME=$scratch/state

port=$(bench_free_port)
sink_args=()
((EUID == 0)) && sink_args=(-u nobody)  # it will not run as root
/usr/sbin/smtp-sink "${sink_args[@]}" "127.0.0.1:$port" 64 &
sink_pid=$!
bench_kill_on_exit "$sink_pid"
bench_wait_port "$sink_pid" "$port"

bench_machine
echo "smtp-sink on 127.0.0.1:$port; $count messages of $size bytes per leg and round, $rounds rounds"

# The message of the bench programs, SIZE bytes, CRLF; smtp-source wants
# lines ending in LF (it sends CRLF itself); tavro send takes the files.
bench_message "$size" "$scratch/msg.eml"
tr -d '\r' <"$scratch/msg.eml" >"$scratch/msg.lf"
mkdir "$scratch/files"
for ((i = 1; i <= count; i++)); do ln "$scratch/msg.eml" "$scratch/files/$i.eml"; done
files=("$scratch"/files/*.eml)
cat >"$scratch/msmtprc" <<RC
account default
host 127.0.0.1
port $port
auth off
tls off
from bench@example.org
RC
chmod 600 "$scratch/msmtprc"

send=("$tavro" send --security none --server 127.0.0.1 --port "$port" --from bench@example.org
  --to sink@example.net)
source_args=(-f bench@example.org -t sink@example.net -F "$scratch/msg.lf")
cat >"$scratch/procs.sh" <<'SH'
# N COMMAND...: the command N times, one process after the other.
n=$1; shift
i=0
while [ "$i" -lt "$n" ]; do "$@" || exit 1; i=$((i + 1)); done
SH
printf 'exec msmtp -C "%s" sink@example.net <"%s"\n' "$scratch/msmtprc" "$scratch/msg.eml" >"$scratch/msmtp_one.sh"

# One short warm-up each, not reported.
build/bench/tavro-bench-smtp --port "$port" --count 20 --size "$size" >/dev/null
"$python" bench/smtp_peer.py --port "$port" --count 20 --size "$size" >/dev/null
"${send[@]}" "${files[@]:0:20}" >/dev/null 2>&1

for ((r = 1; r <= rounds; r++)); do
  t=$scratch/each
  bench_time "$t" "$r" "classic sendMail" build/bench/tavro-bench-smtp --port "$port" --count "$count" --size "$size"
  bench_time "$t" "$r" "submitMail each" build/bench/tavro-bench-submit --port "$port" --count "$count" --size "$size" --each
  bench_time "$t" "$r" "smtplib each" "$python" bench/smtp_peer.py --port "$port" --count "$count" --size "$size"
  bench_time "$t" "$r" "smtp-source" /usr/sbin/smtp-source -m "$count" "${source_args[@]}" "127.0.0.1:$port"

  t=$scratch/one
  bench_time "$t" "$r" "submitMail one connection" build/bench/tavro-bench-submit --port "$port" --count "$count" --size "$size"
  bench_time "$t" "$r" "tavro send FILES" "${send[@]}" "${files[@]}"
  bench_time "$t" "$r" "smtplib one connection" "$python" bench/submit_peer.py --port "$port" --count "$count" --size "$size"
  bench_time "$t" "$r" "smtp-source -d" /usr/sbin/smtp-source -d -m "$count" -s 1 "${source_args[@]}" "127.0.0.1:$port"

  t=$scratch/procs
  bench_time "$t" "$r" "tavro send per process" sh "$scratch/procs.sh" "$procs" "${send[@]}" "$scratch/msg.eml"
  bench_time "$t" "$r" "bare dialogue" build/bench/tavro-bench-submit --port "$port" --count "$procs" --size "$size" --each
  bench_time "$t" "$r" "bare client per process" sh "$scratch/procs.sh" "$procs" \
    build/bench/tavro-bench-bare-send "$port" "$scratch/msg.eml"
  bench_time "$t" "$r" "smtp-source per process" sh "$scratch/procs.sh" "$procs" \
    /usr/sbin/smtp-source -m 1 "${source_args[@]}" "127.0.0.1:$port"
  bench_time "$t" "$r" "msmtp per process" sh "$scratch/procs.sh" "$procs" sh "$scratch/msmtp_one.sh"
  # What starting a process costs on this machine at all, dialogue aside.
  bench_time "$t" "$r" "/bin/true per process" sh "$scratch/procs.sh" "$procs" /bin/true
done

echo
echo "1. one connection per message ($count messages; CPU and peak RSS are the client's own)"
bench_table "$scratch/each" - "$count"
echo "2. all $count messages on one connection"
bench_table "$scratch/one" - "$count"
echo "3. $procs messages, one process each (peak RSS: the largest process)"
bench_table "$scratch/procs" - "$procs"

echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
t=$scratch/each
bench_ratio "$t" "classic sendMail" "smtplib each" "1. classic sendMail vs smtplib"
bench_ratio "$t" "submitMail each" "smtplib each" "1. submitMail each vs smtplib"
bench_ratio "$t" "submitMail each" "smtp-source" "1. submitMail each vs smtp-source"
t=$scratch/one
bench_ratio "$t" "submitMail one connection" "smtplib one connection" "2. submitMail vs smtplib"
bench_ratio "$t" "submitMail one connection" "smtp-source -d" "2. submitMail vs smtp-source -d"
bench_ratio "$t" "tavro send FILES" "smtplib one connection" "2. tavro send FILES vs smtplib"
bench_ratio "$t" "submitMail one connection" "tavro send FILES" "2. submitMail vs tavro send FILES"
t=$scratch/procs
bench_ratio "$t" "bare dialogue" "tavro send per process" "3. bare dialogue vs tavro send per process"
bench_ratio "$t" "bare client per process" "tavro send per process" "3. bare client vs tavro send, per process"
bench_ratio "$t" "tavro send per process" "smtp-source per process" "3. tavro send vs smtp-source -m 1, per process"
bench_ratio "$t" "tavro send per process" "msmtp per process" "3. tavro send vs msmtp, per process"
awk -v n="$procs" '$2 == "tavro_send_per_process" { t[$1] = $3 } $2 == "bare_dialogue" { d[$1] = $3 }
  $2 == "/bin/true_per_process" { p[$1] = $3 }
  END { for (r in t) { k++; x[k] = (t[r] - d[r] - p[r]) / n * 1000 }
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (x[j] < x[i]) { y = x[i]; x[i] = x[j]; x[j] = y }
        m = k % 2 ? x[(k + 1) / 2] : (x[k / 2] + x[k / 2 + 1]) / 2
        printf "  3. tavro send per process beyond the bare dialogue and a bare process start: %.2f ms a message (median of rounds)\n", m }' "$t"

if ((${#micro[@]})); then
  echo
  echo "micro-benchmarks:"
  build/bench/tavro-bench-micro --benchmark_min_time=0.2 2>/dev/null | sed -n '/^BM_/p'
else
  echo "no micro-benchmarks: Google Benchmark (libbenchmark-dev) is not installed"
fi
