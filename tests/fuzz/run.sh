#!/usr/bin/env bash
# Runs every fuzz harness of a TAVRO_FUZZ build for a while, all at once,
# each from its seed corpus, its regressions and its dictionary. New inputs go
# to a work folder, never into the source tree; a crash, a failed check, a
# leak or a time-out fails the run and leaves the input in the artifacts
# folder, named in the output.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS [JOBS]]
#
# SECONDS: the time for each harness (30); JOBS: harnesses at a time (all).
# The summary gives each harness's executions and coverage (libFuzzer's cov:).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS [JOBS]]}" && pwd)
seconds=${2:-30}
harnesses=(parse_mail b64_engines prep_mime debase debase_portable capabilities smtp_session pop3_session submit_session retrieve_session message message_data)
jobs=${3:-${#harnesses[@]}}

out=$build/fuzz-runs
rm -rf "$out"
mkdir -p "$out"

corpus_of() { [[ $1 == debase_portable ]] && echo debase || echo "$1"; }

run_one() {
  local name=$1 c limit=10
  c=$(corpus_of "$name")
  # The message harnesses hand GMime texts of up to 8 MiB (repeats.h). Under
  # AddressSanitizer every realloc of GMime's growing buffer is a fresh copy:
  # one header field of 8 MB takes it about 17 s (a release build reads 20 MB
  # of it in a tenth of a second). A unit that runs two minutes is a fault.
  [[ $name == message || $name == parse_mail ]] && limit=120
  local args=(-max_total_time="$seconds" -timeout="$limit" -rss_limit_mb=2560 -print_final_stats=1
              -artifact_prefix="$out/$name-")
  [[ -f $here/dict/$c.dict ]] && args+=(-dict="$here/dict/$c.dict")
  local dirs=("$out/$name.corpus" "$here/corpus/$c")
  [[ -d $here/regressions/$c ]] && dirs+=("$here/regressions/$c")
  mkdir -p "$out/$name.corpus"
  if "$build/tests/fuzz/fuzz_$name" "${args[@]}" "${dirs[@]}" >"$out/$name.log" 2>&1; then
    echo ok >"$out/$name.status"
  else
    echo failed >"$out/$name.status"
  fi
}

running=0
for name in "${harnesses[@]}"; do
  run_one "$name" &
  if ((++running >= jobs)); then
    wait -n
    ((running--))
  fi
done
wait

failed=0
printf '%-16s %-7s %12s %8s %8s\n' harness result executions cov ft
for name in "${harnesses[@]}"; do
  status=$(cat "$out/$name.status")
  last=$(grep -E '^#[0-9]+' "$out/$name.log" | tail -1 || true)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$out/$name.log")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  printf '%-16s %-7s %12s %8s %8s\n' "$name" "$status" "${execs:-?}" "${cov:-?}" "${ft:-?}"
  if [[ $status != ok ]]; then
    failed=1
    echo "--- $name: $out/$name.log" >&2
    grep -E 'check failed|ERROR:|SUMMARY|Test unit written|^    #[0-9]+ ' "$out/$name.log" | head -40 >&2 || true
  fi
done
exit "$failed"
