#!/usr/bin/env bash
# Secure retrieval figures: tavro's retrieveMail over POP3S and plain, curl
# over pop3s:// (RETR only) and Python's poplib POP3_SSL (RETR + DELE), all
# against one private Dovecot on 127.0.0.1 filled afresh before every run.
#
#   bench/run_retrieve_bench.sh [COUNT [SIZE [LARGE [ROUNDS]]]]
#                                  defaults: 1000 10240 52428800 5
#
# Prints per client the median wall seconds and CPU seconds (user + sys, from
# /usr/bin/time) of ROUNDS runs, the ratios, then one LARGE message over POP3S.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
size=${2:-10240}
large=${3:-52428800}
rounds=${4:-5}

cmake -S . -B build -G Ninja -DTAVRO_BENCH=ON >/dev/null
cmake --build build --target tavro-bench-retrieve >/dev/null
bench=build/bench/tavro-bench-retrieve
timing=$(mktemp)
trap 'rm -f "$timing" "$timing.err"' EXIT

coproc SERVER { "$bench" serve; }
read -r plain pop3s ca user pass <&"${SERVER[0]}"
fill() { echo "fill $1 $2" >&"${SERVER[1]}"; read -r _ <&"${SERVER[0]}"; }
left() { echo count >&"${SERVER[1]}"; read -r n <&"${SERVER[0]}"; echo "$n"; }

curl_urls() {  # COUNT [plain]
  local n=$1 urls=() base="pop3s://127.0.0.1:$pop3s"
  [[ ${2:-} == plain ]] && base="pop3://127.0.0.1:$plain"
  for ((i = 1; i <= n; i++)); do urls+=("$base/$i"); done
  /usr/bin/curl -sS --fail --cacert "$ca" -u "$user:$pass" "${urls[@]}" -o /dev/null
}
poplib() {
  /usr/bin/python3 - "$pop3s" "$ca" "$user" "$pass" <<'PY'
import poplib, ssl, sys
port, ca, user, pw = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
c = poplib.POP3_SSL("127.0.0.1", port, context=ssl.create_default_context(cafile=ca))
c.user(user); c.pass_(pw)
n = c.stat()[0]
for i in range(n, 0, -1):
    c.retr(i); c.dele(i)
c.quit()
PY
}

# measure NAME COUNT SIZE EXPECT_LEFT CMD...: ROUNDS runs, medians into $wall $cpu.
measure() {
  local name=$1 n=$2 sz=$3 expect=$4; shift 4
  local walls=() cpus=()
  for ((r = 0; r < rounds; r++)); do
    fill "$n" "$sz"
    local t
    if ! /usr/bin/time -o "$timing" -f "%e %U %S" "$@" >/dev/null 2>"$timing.err"; then
      echo "$name failed:" >&2; cat "$timing.err" >&2; exit 1
    fi
    t=$(tail -1 "$timing")
    local l; l=$(left)
    if [[ "$l" != "$expect" ]]; then echo "$name: $l messages left, expected $expect" >&2; exit 1; fi
    read -r w u s <<<"$t"
    walls+=("$w"); cpus+=("$(echo "$u + $s" | bc -l)")
  done
  wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((rounds + 1) / 2))p")
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "$(((rounds + 1) / 2))p")
  printf '  %-34s wall %7.3f s   cpu %7.3f s\n' "$name" "$wall" "$cpu"
}

export -f curl_urls poplib
export pop3s plain ca user pass
echo "$count messages of $size bytes, medians of $rounds rounds"
measure "tavro POP3S (RETR + DELE)" "$count" "$size" 0 "$bench" get tls "$pop3s" "$ca" "$user" "$pass"; t_tls=$wall
measure "tavro plain (RETR + DELE)" "$count" "$size" 0 "$bench" get none "$plain" "$ca" "$user" "$pass"; t_plain=$wall
measure "curl pop3s:// (RETR only)" "$count" "$size" "$count" bash -c "curl_urls $count"; t_curl=$wall
measure "curl pop3:// (RETR only)" "$count" "$size" "$count" bash -c "curl_urls $count plain"; t_curl_plain=$wall
measure "poplib POP3_SSL (RETR + DELE)" "$count" "$size" 0 bash -c poplib; t_py=$wall
echo "one message of $large bytes over POP3S"
measure "tavro POP3S" 1 "$large" 0 "$bench" get tls "$pop3s" "$ca" "$user" "$pass"; b_tavro=$wall
measure "curl pop3s://" 1 "$large" 1 bash -c "curl_urls 1"; b_curl=$wall
ratio() { echo "scale=2; $1 / $2" | bc -l; }
echo "ratios (goals: plain <= curl plain / 2, POP3S <= curl, POP3S <= poplib / 1.5, large <= 1.3 x curl)"
echo "  tavro plain / curl plain: $(ratio "$t_plain" "$t_curl_plain")"
echo "  tavro POP3S / curl:     $(ratio "$t_tls" "$t_curl")"
echo "  tavro POP3S / poplib:   $(ratio "$t_tls" "$t_py")"
echo "  large tavro / curl:     $(ratio "$b_tavro" "$b_curl")"
exec {SERVER[1]}>&-
wait
