#!/usr/bin/env bash
# Runs the whole of CI's run again and again from clean clones of HEAD,
# under a background load of one's choosing, to find the tests whose
# verdict follows the machine's load.
#
#   bash tests/tools/soak.sh [--runs N] [--cores K] [--load none|busy|stress-ng]
#
# --cores K pins each run to the first K cores (taskset), as a machine of K
#   cores would run it; without it, a run has every core.
# --load busy starts one busy loop on each core the run does not have (on
#   every core where the run has them all); stress-ng does the same with
#   Debian's stress-ng (its cpu stressors), which must be installed.
#
# Each run is `CI=true bash .ci/run` in a fresh clone, its output kept in
# the soak's folder (run-N.log). A run prints its status, its time, the
# peak that its clone held on the disk (du, every 5 s) and the tests that
# failed. The soak's folder keeps only the logs: each clone goes once its
# run is over.
set -euo pipefail
runs=5 cores= load=none
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    *) echo "usage: soak.sh [--runs N] [--cores K] [--load none|busy|stress-ng]" >&2; exit 2 ;;
  esac
done
case $load in none|busy|stress-ng) ;; *) echo "soak.sh: --load none, busy or stress-ng" >&2; exit 2 ;; esac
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

green=0 in_a_row=0 best=0
for n in $(seq 1 "$runs"); do
  clone=$soak/clone
  git clone -q "$top" "$clone"
  peak=0
  (while :; do du -sk "$clone" 2>/dev/null | awk '{ print $1 }'; sleep 5; done) > "$soak/du-$n" &
  sampler=$!
  start=$(date +%s)
  status=0
  (cd "$clone" && CI=true "${pin[@]}" bash .ci/run) > "$soak/run-$n.log" 2>&1 < /dev/null || status=$?
  took=$(( $(date +%s) - start ))
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(sort -n "$soak/du-$n" | tail -n 1)
  rm -rf "$clone" "$soak/du-$n"
  failed=$(grep -vE '\((Skipped|Disabled)\)$' "$soak/run-$n.log" | grep -oE '[0-9]+ - [^ ]+ \([A-Za-z ]+\)$|^FAILED: .*' |
           sed -E 's/^[0-9]+ - //' | tr '\n' ' ' || true)
  if [ "$status" -eq 0 ]; then
    green=$((green + 1)) in_a_row=$((in_a_row + 1))
  else
    in_a_row=0
  fi
  [ "$in_a_row" -le "$best" ] || best=$in_a_row
  printf 'run %d: %s in %d s, peak %d MiB on the disk%s\n' "$n" \
    "$([ "$status" -eq 0 ] && echo green || echo "RED ($status)")" "$took" $(( ${peak:-0} / 1024 )) \
    "${failed:+, failed: $failed}"
done
stop_load
echo "soak: $green of $runs green, $best in a row; logs in $soak"
[ "$green" -eq "$runs" ]
