#!/usr/bin/env bash
# A file system that never answers an open: each run ends by its bound
# with status 1 and the reason, the services file as it was, and nothing
# of its own left. Three runs at once, each held at another file by a
# fanotify holder: the update at its temporary file, made but never
# opened; the query at the services file; the keep at its kept file.
set -u
tarnivo=$1
work=$(mktemp -d)
holders=() runs=()
# A stop ends the runs too: started in the background, they ignore SIGINT,
# and timeout's own child is reached through timeout alone.
leave() {
  local run
  for run in "${runs[@]}"; do pkill -TERM -P "$run" 2>/dev/null; done
  kill "${holders[@]}" 2>/dev/null
  wait
  rm -rf "$work"
}
trap leave EXIT
trap 'exit 130' INT TERM
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
here=$(dirname "$0")
seconds=$((unanswered_bound_ms / 1000))

original='echo 7/tcp\nKassa 5000/tcp\n'

# hold NAME FOLDER: a holder of NAME's opens in FOLDER, once it is ready.
hold() {
  python3 "$here/helpers/never_answers.py" "$2" "$1" >"$work/holder.$1" 2>&1 &
  holders+=($!)
  for _ in $(seq 100); do
    grep -q ready "$work/holder.$1" && return 0
    [ -s "$work/holder.$1" ] && break
    sleep 0.1
  done
  cat "$work/holder.$1"
  return 1
}

# start CASE ARGS...: runs tarnivo on CASE's own system directory.
start() {
  local case=$1
  shift
  (
    began=$(date +%s)
    TARNIVO_SYSTEM_DIR=$work/$case timeout $((seconds + 60)) "$tarnivo" "$@" >"$work/$case.out" 2>"$work/$case.err"
    echo "$? $(($(date +%s) - began))" >"$work/$case.status"
  ) &
  runs+=($!)
}

mkdir -m 0700 "$work/kept"
for c in update query keep; do fresh_system "$work/$c" "$original"; done
if ! hold Services.tmp "$work/update/drivers/etc"; then
  [ "$(head -c 17 "$work/holder.Services.tmp")" = "fanotify refused:" ] || exit 1
  echo "NOT RUN: fanotify needs CAP_SYS_ADMIN (run as root)"
  exit 77
fi
hold Services "$work/query/drivers/etc" || exit 1
hold Kassa.kept "$work/kept" || exit 1
start update Kassa 4711
start query /query Kassa
start keep /keep "$work/kept/Kassa.kept" Kassa 4711
for c in update query keep; do
  while [ ! -e "$work/$c.status" ]; do sleep 1; done
done
# Let go, before the files are looked at: the holders hold this shell's
# opens too.
kill "${holders[@]}"
wait "${holders[@]}" 2>/dev/null
holders=()

expect_ended() {  # CASE FILE: status 1 by the bound, the reason naming FILE
  local status took
  read -r status took <"$work/$1.status"
  check "$1: status" 1 "$status"
  check "$1: ended by the bound of ${seconds} s, not long after" yes \
    "$([ "$took" -ge "$seconds" ] && [ "$took" -le $((seconds + 30)) ] && echo yes || echo "no: $took s")"
  check "$1: the reason" "Tarnivo: $2: did not answer within $seconds seconds: another program holds it and does not let go, or its disk does not answer" \
    "$(cat "$work/$1.err")"
  check "$1: the services file as it was" "$(printf '%b' "$original" | od -c)" "$(od -c "$work/$1/drivers/etc/Services")"
  check "$1: nothing beside it" "Services " "$(services_files "$work/$1/drivers/etc")"
}
expect_ended update "$work/update/drivers/etc/Services.tmp"
expect_ended query "$work/query/drivers/etc/Services"
check "query: nothing printed" "" "$(cat "$work/query.out")"
expect_ended keep "$work/kept/Kassa.kept"
check "keep: no kept file left" "" "$(ls -A "$work/kept")"
finish unanswered
