#!/usr/bin/env bash
# The built program under kills, concurrent runs and a hostile or broken
# system directory: the services file is always whole and the exit status
# tells the truth. robustness.sh TARNIVO
set -u
tarnivo=$(realpath "$1")
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"

sys=$work/sys
services=$sys/drivers/etc/Services
mkdir -p "$sys/drivers/etc"
run() { TARNIVO_SYSTEM_DIR=$sys "$tarnivo" "$@"; }
same() { cmp -s "$1" "$2" && echo same || echo differs; }

# A file large enough that a run takes a while, as it is and as a run
# leaves it, and how long that run took: what a kill or a stop meets.
awk 'BEGIN { for (i = 0; i < 600000; i++) {
  printf "service%07d      %d/tcp    alias%d   # comment\n", i, i % 65536, i
  if (i == 300000) print "kassa 5000/tcp" } }' > "$work/old"
cp "$work/old" "$services"
run Kassa 4711
cp "$services" "$work/new"
start=$(date +%s%N)
cp "$work/old" "$services"; run Kassa 4711
took=$(elapsed_ms "$start")

case_killed() {
  # --- Killed at any moment, on a file large enough that a run takes a while.
  check "large file: updated" differs "$(same "$work/old" "$work/new")"
  killed_old=0 killed_new=0
  for i in $(seq 0 24); do
    cp "$work/old" "$services"
    TARNIVO_SYSTEM_DIR=$sys "$tarnivo" Kassa 4711 & pid=$!
    sleep "$(awk -v t="$took" -v i="$i" 'BEGIN { printf "%.4f", t * i / 24 / 1000 }')"
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    if cmp -s "$services" "$work/old"; then
      passes=$((passes + 1)) killed_old=$((killed_old + 1))
    elif cmp -s "$services" "$work/new"; then
      passes=$((passes + 1)) killed_new=$((killed_new + 1))
    else
      check "killed at $i/24 of ${took} ms: old or new content" whole broken
    fi
    run Kassa 4711
    check "after a kill at $i/24: next run" "0 same" "$? $(same "$services" "$work/new")"
  done

  echo "kills during a run of ${took} ms: $killed_old left the old content, $killed_new the new"
  check "some kill landed before the replacement" yes "$([ "$killed_old" -gt 0 ] && echo yes)"
}

case_stopped() {
  # --- Stopped by a signal a shell or a service manager sends, at moments
  # spread over the run: the file old or new, nothing of the run's left
  # beside it, and the process ended by that signal.
  for signal in INT TERM HUP; do
    stopped_old=0
    for i in $(seq 0 7); do
      cp "$work/old" "$services"
      # Started with the signal at its default, as a shell's foreground job.
      (trap - "$signal"; exec env TARNIVO_SYSTEM_DIR="$sys" "$tarnivo" Kassa 4711) & pid=$!
      sleep "$(awk -v t="$took" -v i="$i" 'BEGIN { printf "%.4f", t * (i + 0.5) / 8 / 1000 }')"
      kill -s "$signal" "$pid" 2>/dev/null
      wait "$pid"
      status=$?
      if cmp -s "$services" "$work/old"; then
        stopped_old=$((stopped_old + 1))
        check "SIG$signal at $i/8: ended by the signal" "$((128 + $(kill -l "$signal")))" "$status"
      else
        check "SIG$signal at $i/8: the new content, or ended by the signal first" yes \
          "$(cmp -s "$services" "$work/new" && echo yes)"
      fi
      check "SIG$signal at $i/8: nothing beside the file" Services "$(ls "$sys/drivers/etc")"
      run Kassa 4711
      check "after SIG$signal at $i/8: next run" "0 same" "$? $(same "$services" "$work/new")"
    done
    echo "SIG$signal during a run of ${took} ms: $stopped_old of 8 stopped it before the replacement"
    check "SIG$signal: some stopped a run before its replacement" yes "$([ "$stopped_old" -gt 0 ] && echo yes)"
  done
}

case_crash_leftovers() {
  # --- What a crash in the middle of Tarnivo.exe's replacement leaves (the
  # old file under the backup name), mended by this build's next run too.
  printf 'echo 7/tcp\r\nkassa 5000/tcp\r\n' > "$work/small-old"
  cp "$work/small-old" "$services"
  run Kassa 4711
  cp "$services" "$work/small-new"
  crash_leftovers native "$sys/drivers/etc" "$work/small-old" "$work/small-new" run Kassa 4711
  printf 'echo 7/tcp\r\n' > "$work/small-removed"
  crash_leftovers "native removal" "$sys/drivers/etc" "$work/small-old" "$work/small-removed" run /remove Kassa
  rm -f "$sys/drivers/etc"/*
}

case_at_once() {
  # --- Many at once, each with its own service, in rounds: every run gets
  # through, one after another, and loses nobody's line.
  printf 'echo 7/tcp\nftp 21/tcp\n# comment\n' > "$work/base"
  many_at_once "small file" "$services" "$work/base" 4 run
  awk 'BEGIN { for (i = 0; i < 200000; i++) printf "service%06d  %d/tcp  # line %d\n", i, i % 65536, i }' > "$work/base"
  many_at_once "200,000 lines" "$services" "$work/base" 2 run
  add_and_remove_at_once "adding and removing, 200,000 lines" "$services" "$work/base" run
  checks_while_runs "checks beside runs, 200,000 lines" "$services" "$work/base" run
}

case_held() {
  # --- Held by another process: a short hold is waited out, a long one fails
  # once the wait is over, and changes nothing.
  printf 'echo 7/tcp\n' > "$services"
  hold_lock() {  # hold_lock SECONDS: holds the runs' lock, as another run does, in the background
    rm -f "$work/held"
    python3 "$(dirname "$0")/helpers/hold_lock.py" "$services" "$1" > "$work/held" &
    holder=$!
    until_ready "$holder" -s "$work/held"
  }
  held_briefly_and_long "$services" hold_lock "Tarnivo: $services: in use by another process" run
}

case_hostile() {
  # --- A hostile or broken system directory: status 1, one clear line,
  # the services file unchanged.
  hostile() {  # hostile WHAT REASON SETUP...: runs SETUP, then tarnivo
    local what=$1 reason=$2; shift 2
    fresh_system "$sys" 'echo 7/tcp\n'
    cp "$services" "$work/before"
    "$@"
    local err status
    err=$(run Kassa 4711 2>&1); status=$?
    check "$what: status" 1 "$status"
    check "$what: reason" "$reason" "$(printf '%s' "$err" | sed 's/.*: //')"
    check "$what: one line" 1 "$(printf '%s\n' "$err" | wc -l)"
    if [ -f "$services" ] && [ ! -L "$services" ]; then
      check "$what: unchanged" same "$(same "$services" "$work/before")"
    fi
  }
  outside=$work/outside
  printf 'not yours\n' > "$outside"
  hostile "temporary path is a symlink" "exists and is not a regular file" ln -s "$outside" "$services.tmp"
  check "symlink target untouched" "not yours" "$(cat "$outside")"
  hostile "temporary path is a directory" "exists and is not a regular file" mkdir "$services.tmp"
  hostile "temporary path is a FIFO" "exists and is not a regular file" mkfifo "$services.tmp"
  replace_by_dir() { rm "$services"; mkdir "$services"; }
  hostile "services path is a directory" "Is a directory" replace_by_dir
  replace_by_fifo() { rm "$services"; mkfifo "$services"; }
  hostile "services path is a FIFO" "not a regular file" replace_by_fifo
  hostile "services file missing" "No such file or directory" rm "$services"
}

case_disk_full() {
  # A disk that fills during the write: a file size limit below the new file.
  awk 'BEGIN { for (i = 0; i < 5000; i++) printf "service%d %d/tcp\n", i, i }' > "$services"
  cp "$services" "$work/before"
  err=$( (trap '' XFSZ; ulimit -f 40; run Kassa 4711) 2>&1 ); status=$?
  check "disk full: status" 1 "$status"
  check "disk full: reason" "Tarnivo: $services.tmp: File too large" "$err"
  check "disk full: unchanged" same "$(same "$services" "$work/before")"
}

case_as_a_user() {
  # Permissions bind everyone but root: run those cases as an ordinary user.
  if [ "$(id -u)" -eq 0 ]; then
    as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
  else
    as_user() { "$@"; }
  fi
  for what in unreadable read-only-directory; do
    fresh_system "$sys" 'echo 7/tcp\n'
    chmod -R a+rwX "$sys"
    case $what in
      unreadable) chmod 000 "$services"; reason="Permission denied" ;;
      read-only-directory) chmod 555 "$sys/drivers/etc"; reason="Permission denied" ;;
    esac
    err=$(TARNIVO_SYSTEM_DIR=$sys as_user "$tarnivo" Kassa 4711 2>&1); status=$?
    check "$what: status" 1 "$status"
    check "$what: reason" "$reason" "$(printf '%s' "$err" | sed 's/.*: //')"
    chmod 755 "$sys/drivers/etc"; chmod 644 "$services"
    check "$what: unchanged" "echo 7/tcp" "$(cat "$services")"
  done
}

run_cases
finish robustness
