# Helpers shared by the benchmark scripts; source it, do not run it.
#
# Timing: every measured run is a process of its own started by this shell
# under /usr/bin/time, so its wall and CPU seconds and its peak RSS are its
# own. (A child forked, vforked or posix_spawned by a large parent starts
# with the parent's resident pages counted in its peak, and RUSAGE_CHILDREN
# adds every child together: neither tells one program's memory.)
#
# Runs are written one a line into a times file:
#   ROUND LEG WALL_S CPU_S RSS_KIB
# (a leg's name is written with its spaces as underscores, and shown with
# them again).
# bench_table and bench_ratio read it: medians over the rounds, and for a
# ratio both the ratio of the medians and the median of the per-round ratios
# (the legs of a round ran back to back, so a round's ratio is paired).

# A leg "to /dev/null" means the device: a plain file there (made by a
# removed device and a redirection after) would measure a file system.
[[ -c /dev/null ]] || { echo "bench: /dev/null is no character device" >&2; exit 1; }

# Cleanup stack: commands run in reverse order on exit, Ctrl-C or TERM.
bench_cleanups=()
bench_on_exit() { bench_cleanups+=("$1"); }
bench_run_cleanups() {
  local i
  for ((i = ${#bench_cleanups[@]} - 1; i >= 0; i--)); do eval "${bench_cleanups[i]}" || true; done
  bench_cleanups=()
}
trap bench_run_cleanups EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# bench_need COMMAND=PACKAGE ...: installs the packages whose command is missing.
bench_need() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null 2>&1 || [[ -x ${pair%%=*} ]] || missing+=("${pair#*=}")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}" >&2
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  if [[ " ${missing[*]} " == *" postfix "* ]]; then
    # smtp-sink and smtp-source need no mail system: Postfix's is left unconfigured.
    echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# bench_machine: what the figures were measured on.
bench_machine() {
  local model cores flags f have=()
  # (sed quits at the first match itself: a pipe into head would fail under pipefail.)
  model=$(sed -n '/^model name/{s/^[^:]*: //p;q}' /proc/cpuinfo)
  cores=$(nproc)
  flags=" $(sed -n '/^flags/{s/^[^:]*: //p;q}' /proc/cpuinfo) "
  for f in avx2 avx512f avx512bw avx512vl avx512vbmi avx512_vbmi2; do
    if [[ $flags == *" $f "* ]]; then have+=("$f"); fi
  done
  echo "machine: ${model:-unknown CPU}, $cores cores, kernel $(uname -r)"
  echo "vector units: ${have[*]:-none of avx2, avx512f/bw/vl/vbmi/vbmi2}"
}

# bench_fs PATH: the file system an output at PATH lands on.
bench_fs() {
  if [[ $1 == /dev/null ]]; then
    echo "/dev/null (discarded)"
  else
    local d=$1
    [[ -d $d ]] || d=$(dirname "$d")
    echo "$d on $(df --output=fstype "$d" | tail -n1)"
  fi
}

# bench_tmpdir VAR [BASE]: a fresh folder (under BASE, default /tmp) removed on exit.
bench_tmpdir() {
  local d
  d=$(mktemp -d "${2:-/tmp}/tavro-bench.XXXXXX")
  bench_on_exit "rm -rf '$d'"
  printf -v "$1" %s "$d"
}

# bench_time TIMES ROUND LEG CMD...: one measured run; its line appended to
# TIMES. A failing run stops the script with its error output.
bench_time() {
  local times=$1 round=$2 leg=$3
  shift 3
  local t="$times.time" err="$times.err" start end
  # The wall time from the shell's clock: time's own is in hundredths.
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f "%e %U %S %M" -o "$t" "$@" >/dev/null 2>"$err"; then
    echo "bench: $leg failed:" >&2
    cat "$err" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  local w u s m
  read -r w u s m < <(tail -n1 "$t")
  echo "$round ${leg// /_} $(awk -v a="$start" -v b="$end" -v u="$u" -v s="$s" \
    'BEGIN { printf "%.4f %.2f", b - a, u + s }') $m" >>"$times"
}

# bench_table TIMES [MIB|-] [PER]: per leg, in order of first appearance, the
# median wall and CPU seconds and the largest peak RSS; with MIB the
# throughput over MIB MiB; with PER the wall time per one of PER items.
bench_table() {
  awk -v mib="${2:--}" -v per="${3:-0}" '
    function median(list,   a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    !($2 in wall) { order[++n] = $2 }
    { wall[$2] = wall[$2] " " $3; cpu[$2] = cpu[$2] " " $4; if ($5 > rss[$2]) rss[$2] = $5 }
    END {
      for (i = 1; i <= n; i++) {
        l = order[i]; w = median(wall[l])
        name = l; gsub(/_/, " ", name)
        printf "  %-34s wall %8.3f s", name, w
        if (mib != "-") printf "  %8.0f MiB/s", (w > 0 ? mib / w : 0)
        if (per > 0) printf "  %8.3f ms each", 1000 * w / per
        printf "  cpu %8.3f s  peak RSS %8.2f MiB\n", median(cpu[l]), rss[l] / 1024
      }
    }' "$1"
}

# bench_ratio TIMES A B [LABEL]: wall(B) / wall(A): above 1, A is the faster.
# Prints the ratio of the medians and the median of the per-round ratios.
bench_ratio() {
  awk -v a="${2// /_}" -v b="${3// /_}" -v label="${4:-$2 vs $3}" '
    function median(list,   x, n, i, j, t) {
      n = split(list, x, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && x[j - 1] + 0 > x[j] + 0; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
      return n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
    }
    $2 == a { wa = wa " " $3; ra[$1] = $3 }
    $2 == b { wb = wb " " $3; rb[$1] = $3 }
    END {
      if (wa == "" || wb == "") { printf "  %-52s (not measured)\n", label; exit }
      for (r in ra) if ((r in rb) && ra[r] > 0) per = per " " rb[r] / ra[r]
      ma = median(wa)
      printf "  %-52s %6.2fx  (median of rounds %6.2fx)\n", label, (ma > 0 ? median(wb) / ma : 0), median(per)
    }' "$1"
}

# bench_free_port: a port on 127.0.0.1 that is free now.
bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_wait_port PID PORT: until PORT on 127.0.0.1 accepts, while PID lives.
bench_wait_port() {
  local _
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || { echo "bench: a server did not start" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: a server did not listen on port $2" >&2
  exit 1
}

# bench_kill_on_exit PID: ends that daemon (and waits for it) on exit.
bench_kill_on_exit() {
  bench_on_exit "kill $1 2>/dev/null; wait $1 2>/dev/null"
}

# bench_message SIZE FILE: the benchmarks' message, SIZE bytes exactly: the
# one bench/smtp_peer.py makes.
bench_message() {
  python3 -c 'import sys; sys.path.insert(0, sys.argv[3]); from smtp_peer import bench_message
open(sys.argv[2], "wb").write(bench_message(int(sys.argv[1])))' "$1" "$2" "$(dirname "${BASH_SOURCE[0]}")"
}
