#!/usr/bin/env bash
# Runs the whole of CI's run again and again from clean clones of HEAD,
# under a background load of one's choosing, to find the tests whose
# verdict follows the machine's load.
#
#   bash tests/tools/soak.sh [--runs N] [--cores K] [--load none|busy|stress-ng|suite]
#
# --cores K pins each run to the first K cores (taskset), as a machine of K
#   cores would run it; without it, a run has every core.
# --load busy starts one busy loop on each core the run does not have (on
#   every core where the run has them all); stress-ng does the same with
#   Debian's stress-ng (its cpu stressors), which must be installed;
#   suite starts another full run beside each run, from a clone of its own
#   on the same cores, as a second checkout's would: the run is green
#   only where both are.
#
# Each run is `CI=true bash .ci/run` in a fresh clone, its output kept in
# the soak's folder (run-N.log). A run prints its status, its time, the
# peak that its clone held on the disk (du, every 5 s) and the tests that
# failed. The soak's folder keeps only the logs: each clone goes once its
# run is over. The memory figure is the machine's: how much of it was
# in use at the run's peak (MemTotal less the lowest MemAvailable).
set -euo pipefail
runs=5 cores= load=none
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    *) echo "usage: soak.sh [--runs N] [--cores K] [--load none|busy|stress-ng|suite]" >&2; exit 2 ;;
  esac
done
case $load in none|busy|stress-ng|suite) ;; *) echo "soak.sh: --load none, busy, stress-ng or suite" >&2; exit 2 ;; esac
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
all=$(nproc --all)
[ -z "$cores" ] || [ "$cores" -lt "$all" ] || { echo "soak.sh: --cores below $all" >&2; exit 2; }
soak=$(mktemp -d "${TMPDIR:-/tmp}/tarnivo-soak.XXXXXX")
echo "soak: $runs runs of $(git -C "$top" rev-parse --short HEAD), ${cores:-all $all} cores, load $load; logs in $soak"

# The cores the run has, and those the load takes.
if [ -n "$cores" ]; then
  pin=(taskset -c "0-$((cores - 1))")
  load_cores=$(seq "$cores" $((all - 1)))
else
  pin=()
  load_cores=$(seq 0 $((all - 1)))
fi
loaders=()
stop_load() { [ ${#loaders[@]} -eq 0 ] || kill "${loaders[@]}" 2>/dev/null || true; loaders=(); }
trap 'stop_load; kill $(jobs -p) 2>/dev/null || true' EXIT
case $load in
  busy)
    for c in $load_cores; do taskset -c "$c" sh -c 'while :; do :; done' & loaders+=($!); done ;;
  stress-ng)
    command -v stress-ng >/dev/null || { echo "soak.sh: stress-ng is not installed (apt-get install stress-ng)" >&2; exit 1; }
    list=$(echo $load_cores | tr ' ' ,)
    taskset -c "$list" stress-ng --cpu "$(echo $load_cores | wc -w)" --cpu-method all --quiet & loaders+=($!) ;;
esac

ci_run() {  # ci_run CLONE LOG: CI's run in CLONE, its output in LOG; its status
  (cd "$1" && CI=true "${pin[@]}" bash .ci/run) > "$2" 2>&1 < /dev/null
}
failed_in() {  # the tests a run's log names as failed
  grep -vE '\((Skipped|Disabled)\)$' "$1" | grep -oE '[0-9]+ - [^ ]+ \([A-Za-z ]+\)$|^FAILED: .*' |
    sed -E 's/^[0-9]+ - //' | tr '\n' ' ' || true
}
mem_total=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
green=0 in_a_row=0 best=0
for n in $(seq 1 "$runs"); do
  clone=$soak/clone
  git clone -q "$top" "$clone"
  beside=
  if [ "$load" = suite ]; then
    git clone -q "$top" "$soak/beside"
    ci_run "$soak/beside" "$soak/beside-$n.log" & beside=$!
  fi
  peak=0
  (while :; do
     echo "$(du -sk "$clone" 2>/dev/null | awk '{ print $1 }') $(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)"
     sleep 5
   done) > "$soak/du-$n" &
  sampler=$!
  start=$(date +%s)
  status=0
  ci_run "$clone" "$soak/run-$n.log" || status=$?
  took=$(( $(date +%s) - start ))
  beside_status=0 beside_took=
  if [ -n "$beside" ]; then
    wait "$beside" || beside_status=$?
    beside_took=$(( $(date +%s) - start ))
  fi
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(awk '{ print $1 }' "$soak/du-$n" | sort -n | tail -n 1)
  low=$(awk '{ print $2 }' "$soak/du-$n" | sort -n | head -n 1)
  rm -rf "$clone" "$soak/beside" "$soak/du-$n"
  failed=$(failed_in "$soak/run-$n.log")
  if [ "$status" -eq 0 ] && [ "$beside_status" -eq 0 ]; then
    green=$((green + 1)) in_a_row=$((in_a_row + 1))
  else
    in_a_row=0
  fi
  [ "$in_a_row" -le "$best" ] || best=$in_a_row
  printf 'run %d: %s in %d s, peak %d MiB on the disk, %d MiB of memory in use%s\n' "$n" \
    "$([ "$status" -eq 0 ] && echo green || echo "RED ($status)")" "$took" $(( ${peak:-0} / 1024 )) \
    $(( mem_total - ${low:-$mem_total} )) "${failed:+, failed: $failed}"
  if [ -n "$beside" ]; then
    failed=$(failed_in "$soak/beside-$n.log")
    printf '  beside it: %s in %d s%s\n' "$([ "$beside_status" -eq 0 ] && echo green || echo "RED ($beside_status)")" \
      "$beside_took" "${failed:+, failed: $failed}"
  fi
done
stop_load
echo "soak: $green of $runs green, $best in a row; logs in $soak"
[ "$green" -eq "$runs" ]
