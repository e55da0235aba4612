#!/usr/bin/env bash
# Composing and sending one message with a large attachment, tavro against
# mpack + msmtp in the same run, into Postfix's smtp-sink on 127.0.0.1:
#   tavro send --subject S --attach FILE   (composes, then sends)
#   mpack -o MSG FILE; msmtp < MSG          (composes to a file, then sends)
# Wall time, CPU and the peak resident memory of each step (each a process
# of its own under /usr/bin/time), the medians of ROUNDS rounds run leg after
# leg, and tavro's peak as a multiple of the attachment: the composed
# message is held once, its data on the wire made in its own buffer.
#   bench/run_compose_bench.sh [MIB [ROUNDS]]   (default 20 3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
mib=${1:-20}
rounds=${2:-3}
bench_need /usr/bin/time=time mpack=mpack msmtp=msmtp /usr/sbin/smtp-sink=postfix
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tavro-cli >/dev/null

bench_tmpdir dir
export XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data XDG_STATE_HOME=$dir/state
head -c $((mib << 20)) /dev/urandom >"$dir/data.bin"

# smtp-sink takes and drops every message; a free port from the kernel.
port=$(bench_free_port)
user=(); [ "$(id -u)" = 0 ] && user=(-u nobody)  # it will not run as root
/usr/sbin/smtp-sink "${user[@]}" -c 127.0.0.1:"$port" 16 >"$dir/sink.log" 2>&1 &
sink_pid=$!
bench_kill_on_exit "$sink_pid"
bench_wait_port "$sink_pid" "$port"

cat >"$dir/msmtprc" <<RC
account default
host 127.0.0.1
port $port
auth off
tls off
from ann@example.org
RC
chmod 600 "$dir/msmtprc"

bench_machine
echo "attachment: $mib MiB of random bytes; mpack writes its message in $(bench_fs "$dir"); $rounds rounds"
t=$dir/times
for ((r = 1; r <= rounds; r++)); do
  bench_time "$t" "$r" "tavro send --attach" build/cli/tavro send --security none --server 127.0.0.1 \
    --port "$port" --from ann@example.org --to bob@example.net --subject "report" --attach "$dir/data.bin"
  rm -f "$dir/mpack.eml"
  bench_time "$t" "$r" "mpack -o (compose)" mpack -s report -o "$dir/mpack.eml" "$dir/data.bin"
  bench_time "$t" "$r" "msmtp (send)" sh -c "msmtp -C '$dir/msmtprc' bob@example.net <'$dir/mpack.eml'"
  rm -f "$dir/m2.eml"
  bench_time "$t" "$r" "mpack + msmtp" sh -c "mpack -s report -o '$dir/m2.eml' '$dir/data.bin' && msmtp -C '$dir/msmtprc' bob@example.net <'$dir/m2.eml'"
done
bench_table "$t" "$mib"
echo "(mpack + msmtp: peak RSS is the larger of the two programs, not their sum)"
((mib > 0)) && awk -v m="$mib" '$2 == "tavro_send_--attach" && $5 > r { r = $5 }
  END { printf "tavro peak RSS: %.2f times the attachment\n", r / 1024 / m }' "$t"
echo
echo "ratios, wall of the second / wall of the first (above 1: the first is faster); one run"
bench_ratio "$t" "tavro send --attach" "mpack + msmtp" "tavro send --attach vs mpack + msmtp"
