#!/usr/bin/env bash
# Retrieval figures: the library's checkMail (a program of its own), the
# command users run (tavro check --out DIR), Python's poplib and curl, all
# against one private Dovecot on a free loopback port, in the same run, each
# on ONE connection (curl: its URL glob, many URLs in one command).
#
#   bench/run_pop3_bench.sh [COUNT [SIZE [LARGE [ROUNDS]]]]
#                                           defaults: 1000 10240 52428800 3
#
# Two mailboxes, each filled afresh before every run: COUNT messages of SIZE
# bytes, and one message of LARGE bytes. The library, tavro check and poplib
# retrieve and delete every message; curl retrieves them only. Reports, per
# client and round, the wall seconds, the CPU seconds (user + sys) and the
# peak memory (max RSS) of the client's own process (each runs under
# /usr/bin/time), then the medians, the paired ratios, the CPU that checkMail
# uses while a server stays silent for 5 seconds, and the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
count=${1:-1000}
size=${2:-10240}
large=${3:-52428800}
rounds=${4:-3}

bench_need /usr/bin/time=time curl=curl
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-pop3 tavro-cli >/dev/null
bench_machine
echo "outputs: the library and poplib keep the messages in memory, curl writes to /dev/null,"
echo "tavro check --out writes files in $(bench_fs "${TMPDIR:-/tmp}")"
build/bench/tavro-bench-pop3 --count "$count" --size "$size" --large "$large" --rounds "$rounds" \
  --python /usr/bin/python3 --peer bench/pop3_peer.py --curl /usr/bin/curl \
  --tavro build/cli/tavro --time /usr/bin/time
