#!/usr/bin/env bash
# Retrieval figures: tavro's checkMail against Python's poplib and curl, all
# against one private Dovecot on a free loopback port, in the same run.
#
#   bench/run_pop3_bench.sh [COUNT [SIZE [LARGE [ROUNDS]]]]
#                                           defaults: 1000 10240 52428800 3
#
# Two mailboxes, each filled afresh before every run: COUNT messages of SIZE
# bytes, and one message of LARGE bytes. tavro and poplib retrieve and delete
# every message on one connection; curl retrieves them only. Reports, per
# client and round, the wall seconds, the CPU seconds (user + sys) and the peak
# memory (max RSS) of the client's process, then the medians, the CPU that
# checkMail uses while a server stays silent for 5 seconds, and the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
size=${2:-10240}
large=${3:-52428800}
rounds=${4:-3}

scripts/install-deps.sh curl
cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-pop3
build/bench/tavro-bench-pop3 --count "$count" --size "$size" --large "$large" --rounds "$rounds" \
  --python /usr/bin/python3 --peer bench/pop3_peer.py --curl /usr/bin/curl
