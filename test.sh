#!/usr/bin/env bash
# Builds tavro and runs every test: unit, session (scripted loopback servers)
# and live (real servers that the tests start on 127.0.0.1).
#
#   ./test.sh              build/ and ctest
#   ./test.sh --sanitize   the same in build-asan/ with AddressSanitizer and
#                          UndefinedBehaviorSanitizer; any report fails the run
#   extra arguments go to ctest, e.g. ./test.sh -L unit; the tests run in
#   parallel, as many at once as there are processors
set -euo pipefail
cd "$(dirname "$0")"

dir=build
cmake_args=()
if [[ ${1:-} == --sanitize ]]; then
  shift
  dir=build-asan
  cmake_args=(-DTAVRO_SANITIZE=ON -DTAVRO_BENCH=OFF)
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi

scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}"
cmake --build "$dir"
# Every test runs beside the others (own ports, folders and settings); a -j
# among the arguments, coming later, wins.
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@"
