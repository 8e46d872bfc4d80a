# Shared by the shell tests: `check WHAT EXPECTED ACTUAL` counts a pass or
# prints the difference; `finish NAME` prints the tally and fails on any
# failure; `long_line FILE HEAD BYTES TAIL` writes HEAD, BYTES NUL bytes held
# sparse (no disk until the program writes them), and TAIL;
# `fresh_system DIR CONTENT` makes DIR a system directory afresh whose
# drivers/etc/Services holds CONTENT (printf's %b escapes);
# `release_build SOURCE DIR [CMAKE_OPTIONS...]` configures and builds the
# Windows release ZIP in DIR; `crash_leftovers WHAT ETC OLD NEW RUN...`
# builds in ETC each state that a crash in the middle of a replacement
# that moves the old file (OLD) aside leaves, runs RUN... on it, and checks
# that it mends it at once: exit 0 within a second, the file holding NEW
# (what RUN makes of OLD) under one name, nothing beside;
# `many_at_once WHAT FILE BASE ROUNDS RUN...` puts BASE at FILE and starts
# sixteen runs at once, RUN... SERVICE PORT each with a service of its
# own, in ROUNDS rounds: each must get through and make its entry once,
# keeping every other line and leaving nothing beside FILE;
# `add_and_remove_at_once WHAT FILE BASE RUN...` puts BASE with eight
# entries more at FILE and starts sixteen runs at once, eight that add a
# service each (RUN... SERVICE PORT) and eight that take one of those
# entries out (RUN... /remove SERVICE): each must succeed, and the file
# hold BASE and the eight new entries, each once. In both, on a machine
# too slow for every run to get its turn within the bound of its wait, a
# run may instead fail as it promises to: once the bound is over, saying
# that the file was held, its change not made. `services_files DIR`
# lists the services file and whatever stands beside it in DIR, in any
# case; `remove_services_files DIR` removes them.
failures=0 passes=0

# The text of the box that a wrong command line shows.
usage_text="Syntax Tarnivo.exe <ServiceName> <Portnummer>"
# Ports that would break the entry line: refused as a wrong command line.
refused_ports=("" "47 11" "4711#x" "47/11")

# A temporary file (or with -d a directory, with -u only a name) under the
# test's own work directory, else the tests' temporary directory.
scratch_temp() { mktemp "$@" -p "${work:-${TMPDIR:-/tmp}}"; }

services_files() { (cd "$1" && ls -d [Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]* 2>/dev/null | tr '\n' ' '); }
remove_services_files() { rm -f "$1"/[Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*; }

# Command lines that both builds refuse with the usage message, untouched,
# as words for the shell to split.
# A switch is never a service name, in any case or spelling.
wrong_command_lines=("" "Kassa" "Kassa 4711 extra" "/remove" "/remove Kassa extra" "Kassa /remove"
  "--help extra" "--version x" "/? x" "--REMOVE" "/check" "/check Kassa" "/check Kassa 4711 x"
  "/check /remove" "--CHECK /remove Kassa x" "/check --help" "/check /check Kassa 1" "/remove /check"
  "/remove --help" "/query" "/query Kassa 4711" "/check /query Kassa" "/query /remove" "--QUERY"
  "/keep" "/restore" "/check /keep kassa.kept Kassa 4711" "/keep /remove Kassa")
# Mistyped switches, where a switch may stand: refused the same, standard
# error naming the switch before the usage. Each is the command line, then
# the switch named.
mistyped_switches=("/remvoe Kassa|/remvoe" "--uninstall Kassa|--uninstall" "/uninstall Kassa|/uninstall"
  "-Kassa 4711|-Kassa" "/help x|/help" "/check /remvoe Kassa|/remvoe" "--CHECK -k 4711|-k" "- 4711|-")
# Command lines whose kept path its rule refuses (relative): refused the
# same, standard error naming the rule before the usage.
wrong_kept_paths=("/keep kassa.kept Kassa 4711" "/keep kassa.kept /remove Kassa" "/restore kassa.kept Kassa"
  "/discard kassa.kept Kassa")

# The check's answers, for both builds: the status, the arguments after
# /check, and the file (printf's escapes).
check_cases=(
  # status | arguments after /check | the file, printf's escapes
  '0|Kassa 4711|echo 7/tcp\r\nKassa 4711/TCP\r\n'
  '4|Kassa 4711|echo 7/tcp\r\nKassa 5000/TCP\r\n'
  '4|Kassa 4711|Kassa 4711/tcp\r\n'
  '0|Kassa 4711|Kassa 4711/TCP\r\nx 1/tcp\r\nKassa 4711/TCP\r\n'
  '4|Kassa 4711|Kassa 4711/TCP\r\nkassa 4711/udp\r\n'
  '4|Kassa 4711|Kassa 4711/TCP\r\nkassa\r\n'
  '4|Kassa 4711|echo 7/tcp\r\n# kassa\r\n'
  '0|/remove Kassa|echo 7/tcp\n# kassa\nkassandra 1/tcp'
  '4|/remove Kassa|echo 7/tcp\r\nKASSA 4711/TCP\r\n'
)

# The Event IDs that app/forms.def declares (the forms' and the
# framework's own), one "ID MSG_NAME" a line, in order: where a new one
# is added, the event log's cases must follow.
numbered_events() {
  local top
  top=$(dirname "${BASH_SOURCE[0]}")/../..
  sed -n 's/^\(FRAMEWORK_\)\?EVENT(k[A-Za-z]*, \([0-9]*\), \(MSG_[A-Z_]*\),.*/\2 \3/p' "$top/app/forms.def" | sort -n
}

# The bound of a run's waits for another process's hold, as the build has
# it. A run that must not wait may take half of it beyond a reference run
# made just before: a run that waited out the bound is caught, and a
# loaded machine's slowness is not. `not_waited TOOK REFERENCE` says yes
# where TOOK ms were no wait.
wait_bound_ms=$(sed -n 's/^constexpr unsigned kHeldFileWaitMilliseconds = \([0-9]*\);$/\1/p' \
  "$(dirname "${BASH_SOURCE[0]}")/../../services/held_file_wait.h")
[ -n "$wait_bound_ms" ] || { echo "harness.sh: no kHeldFileWaitMilliseconds in services/held_file_wait.h" >&2; exit 1; }
# Read here alone: the crash model is given it.
export TARNIVO_WAIT_BOUND_MS=$wait_bound_ms
not_waited() { [ "$1" -lt $(($2 + wait_bound_ms / 2)) ] && echo yes; }
# How long one call may go unanswered before the run ends: the wait's
# bound and the margin beside it.
unanswered_bound_ms=$((wait_bound_ms + $(sed -n \
  's/^constexpr unsigned kUnansweredCallMilliseconds = kHeldFileWaitMilliseconds + \([0-9]*\);$/\1/p' \
  "$(dirname "${BASH_SOURCE[0]}")/../../services/held_file_wait.h")))
[ "$unanswered_bound_ms" -gt "$wait_bound_ms" ] || { echo "harness.sh: no kUnansweredCallMilliseconds" >&2; exit 1; }
# The reason of a run that gave up on a file that others held, on either build.
held_reason='^Tarnivo: .*: (Sharing violation|in use by another process)$'

# `until_ready PID EXPRESSION...` waits until `test EXPRESSION...` holds,
# or PID (where not empty) has ended: a holder, a scanner or a display
# that says it is ready, a folder that an uninstaller removes after its
# exit. However long a loaded machine takes, up to five minutes: a control
# must stand before the run it plays against starts, never win by speed.
until_ready() {
  local pid=$1 i
  shift
  for i in $(seq 3000); do
    test "$@" && return 0
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  test "$@"
}

# Milliseconds since START, a `date +%s%N` reading.
elapsed_ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# Milliseconds RUN... takes, its output dropped: a run that waits for
# nothing, just before a timed one, so that a bound on how long the
# program itself waited allows for how fast the machine is just then (a
# loaded machine, Wine's start) and not for a fixed speed.
time_ms() {
  local start
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  elapsed_ms "$start"
}

# The cases of suite SCRIPT, each a function case_NAME, in the order the
# script defines them.
cases_of() { sed -n 's/^case_\([a-z0-9_]*\)() {.*/\1/p' "$1"; }
# A suite in cases: `run_cases` runs every case the suite defines, in that
# order, those that one of TARNIVO_CASES' patterns names (globs,
# blank-separated; every case where it is unset or empty), and says how
# long each took. A pattern that names no case fails: a misspelt one never
# passes for cases that ran.
run_cases() {
  # Named so that no case's own variables stand in for them.
  local run_cases_name run_cases_pattern run_cases_patterns run_cases_matched run_cases_start
  local -A run_cases_named=()
  read -ra run_cases_patterns <<<"${TARNIVO_CASES:-*}"
  for run_cases_name in $(cases_of "$0"); do
    run_cases_matched=
    for run_cases_pattern in "${run_cases_patterns[@]}"; do
      # shellcheck disable=SC2053
      if [[ $run_cases_name == $run_cases_pattern ]]; then
        run_cases_matched=1 run_cases_named[$run_cases_pattern]=1
      fi
    done
    [ -n "$run_cases_matched" ] || continue
    run_cases_start=$(date +%s%N)
    "case_$run_cases_name"
    echo "case $run_cases_name: $(elapsed_ms "$run_cases_start") ms"
  done
  for run_cases_pattern in "${run_cases_patterns[@]}"; do
    check "TARNIVO_CASES: $run_cases_pattern names a case" yes "${run_cases_named[$run_cases_pattern]:+yes}"
  done
}

check() {
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}

# A part that cannot run here, said with why: the suite then ends as
# skipped (status 77) where all else passed. Never under CI, which has all
# it needs: there it fails.
skipped_parts=()
skip_part() {
  if [ -n "${CI:-}" ]; then
    check "$1" "runs" "skipped"
  else
    skipped_parts+=("$1")
  fi
}

finish() {
  echo "$1: $passes passed, $failures failed"
  [ "$failures" -eq 0 ] || return 1
  local part
  for part in "${skipped_parts[@]}"; do echo "SKIP: $part"; done
  [ "${#skipped_parts[@]}" -eq 0 ] || return 77
}

long_line() {
  printf '%s' "$2" > "$1"
  truncate -s $((${#2} + $3)) "$1"
  printf '%s' "$4" >> "$1"
}

release_build() {
  local src=$1 dir=$2
  shift 2
  # The compiler's own temporary files with the build, where a stopped
  # build leaves them.
  mkdir -p "$dir.tmp"
  TMPDIR=$dir.tmp cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF "$@" >"$dir.log" 2>&1 &&
    TMPDIR=$dir.tmp cmake --build "$dir" -j "$(nproc)" --target zip >>"$dir.log" 2>&1 ||
    { echo "FAIL build in $dir:"; tail -n 20 "$dir.log"; exit 1; }
}

crash_leftovers() {
  local what=$1 etc=$2 old=$3 new=$4 state status start took names spelling reference
  shift 4
  # In the case the directory had the file in: Windows' and Wine's prefixes'.
  for spelling in Services services; do
    for state in "between the renames" "after the first rename, the new file gone" \
                 "after both renames, the backup left"; do
      remove_services_files "$etc"
      # The same run on the old file alone, for the machine's speed now.
      cp "$old" "$etc/$spelling"
      reference=$(time_ms "$@")
      remove_services_files "$etc"
      cp "$old" "$etc/$spelling.tmp.bak"
      case $state in
        between*) cp "$new" "$etc/$spelling.tmp" ;;
        *both*) cp "$new" "$etc/$spelling" ;;
      esac
      start=$(date +%s%N)
      "$@"
      status=$?
      took=$(elapsed_ms "$start")
      names=$(cd "$etc" && ls -d [Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]* | tr '\n' ' ')
      echo "$what, crash $state ($spelling): the next run exited $status in $took ms" \
        "(the same run without the crash's leftovers: $reference ms), leaving $names"
      check "$what, crash $state ($spelling): the next run succeeds at once, waiting for nothing" "0 yes" \
        "$status $(not_waited "$took" "$reference")"
      check "$what, crash $state ($spelling): one file spelt as before, nothing beside" "$spelling " "$names"
      check "$what, crash $state ($spelling): the new content" same \
        "$(cmp -s "$new" "$etc/${names%% *}" && echo same)"
    done
  done
}

# A run of many at once: `at_once STATUSES KEY RUN...` runs RUN... in the
# background, its status, time and reason kept as KEY in STATUSES.
at_once() {
  local statuses=$1 key=$2
  shift 2
  (start=$(date +%s%N); "$@" 2>"$statuses/$key.err"; echo "$? $(elapsed_ms "$start")" > "$statuses/$key") &
}
# `got_through WHAT STATUSES KEY FILE LINE DONE UNDONE` checks one run of
# many: it got through and FILE holds LINE DONE times; or, on a machine
# too slow for all of them within the bound, it gave up only once the
# bound was over, saying so, and FILE holds LINE UNDONE times. Sets
# `through` to 1 for a run that got through, else 0.
got_through() {
  local what=$1 statuses=$2 key=$3 file=$4 line=$5 done=$6 undone=$7 status took
  read -r status took < "$statuses/$key"
  if [ "$status" -eq 0 ]; then
    check "$what: got through, its change made" "$done" "$(tr -d '\r' < "$file" | grep -cx "$line")"
    through=1
  else
    check "$what: failed only once the wait was over, saying it was held" "1 yes yes" \
      "$status $([ "$took" -ge "$wait_bound_ms" ] && echo yes) $(tr -d '\r' < "$statuses/$key.err" |
        grep -Eqx "$held_reason" && echo yes)"
    check "$what: gave up, its change not made" "$undone" "$(tr -d '\r' < "$file" | grep -cx "$line")"
    through=0
  fi
}
many_at_once() {
  local what=$1 file=$2 base=$3 rounds=$4 round i statuses through all=0 n
  shift 4
  statuses=$(scratch_temp -d) || exit 1
  cp "$base" "$file"
  for round in $(seq 1 "$rounds"); do
    for i in $(seq 1 16); do at_once "$statuses" "$i" "$@" "svc$round-$i" "$i"; done
    wait
    n=0
    for i in $(seq 1 16); do
      got_through "$what, round $round, run $i" "$statuses" "$i" "$file" "svc$round-$i $i/TCP" 1 0
      n=$((n + through))
    done
    check "$what, round $round: the first run at least got through" yes "$([ "$n" -gt 0 ] && echo yes)"
    [ "$n" -eq 16 ] || echo "$what, round $round: $((16 - n)) of 16 runs gave up once the bound was over"
    all=$((all + n))
  done
  rm -rf "$statuses"
  check "$what: every old line kept" "" "$(tr -d '\r' < "$file" | grep -vxFf - <(tr -d '\r' < "$base"))"
  check "$what: nothing but the entries of the runs that got through added" "$all" \
    $(($(wc -l < "$file") - $(wc -l < "$base")))
  check "$what: one services file, nothing beside" "${file##*/}" \
    "$(cd "${file%/*}" && ls -d [Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*)"
}
add_and_remove_at_once() {
  local what=$1 file=$2 base=$3 i statuses through added=0 left=0
  shift 3
  statuses=$(scratch_temp -d) || exit 1
  { cat "$base"; for i in $(seq 1 8); do printf 'gone%d %d/tcp\r\n' "$i" "$i"; done; } > "$file"
  for i in $(seq 1 8); do
    at_once "$statuses" "add$i" "$@" "added$i" "$i"
    at_once "$statuses" "remove$i" "$@" /remove "gone$i"
  done
  wait
  for i in $(seq 1 8); do
    got_through "$what, add $i" "$statuses" "add$i" "$file" "added$i $i/TCP" 1 0
    added=$((added + through))
    # A removal that gave up leaves the line it would have taken out.
    got_through "$what, remove $i" "$statuses" "remove$i" "$file" "gone$i $i/tcp" 0 1
    left=$((left + 1 - through))
  done
  [ $((added + 8 - left)) -eq 16 ] || echo "$what: $((8 - added + left)) of 16 runs gave up once the bound was over"
  rm -rf "$statuses"
  check "$what: every old line kept" "" "$(tr -d '\r' < "$file" | grep -vxFf - <(tr -d '\r' < "$base"))"
  check "$what: nothing but the new entries added, the lines of removals that gave up left" $((added + left)) \
    $(($(wc -l < "$file") - $(wc -l < "$base")))
  check "$what: one services file, nothing beside" "${file##*/}" \
    "$(cd "${file%/*}" && ls -d [Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*)"
}
# `checks_while_runs WHAT FILE BASE RUN...` puts BASE at FILE and runs the
# check (RUN... /check Kassa 4711) over and over while twelve runs one
# after another give Kassa its entry and take it out again: each check
# answers for the old or the new file, 0 or 4, never 1, however it meets
# a replacement.
checks_while_runs() {
  local what=$1 file=$2 base=$3 i status answers done_flag
  shift 3
  answers=$(scratch_temp) && done_flag=$(scratch_temp -u) || exit 1
  cp "$base" "$file"
  (for i in $(seq 1 6); do "$@" Kassa 4711; "$@" /remove Kassa; done; touch "$done_flag") &
  while [ ! -e "$done_flag" ]; do
    "$@" /check Kassa 4711 2>>"$answers.err"
    echo $? >> "$answers"
  done
  wait
  echo "$what: $(wc -l < "$answers") checks while the file was replaced 12 times:" \
    "$(grep -cx 0 "$answers") said 0, $(grep -cx 4 "$answers") said 4"
  check "$what: every check answered 0 or 4" "" "$(grep -vx '[04]' "$answers" | sort | uniq -c)"
  check "$what: no check said why it could not tell" "" "$(grep -a 'Tarnivo:' "$answers.err" | head -n 3)"
  check "$what: checks met both states" yes \
    "$(grep -qx 0 "$answers" && grep -qx 4 "$answers" && echo yes)"
  rm -f "$answers" "$answers.err" "$done_flag"
}

# A hold of a second is waited out; one longer than the run waits fails
# after 10 to 11 s with REASON on standard error, the file unchanged.
# `held_briefly_and_long FILE HOLD REASON RUN...`: `HOLD SECONDS` holds
# FILE in the background and sets $holder; RUN... SERVICE PORT is a run.
held_briefly_and_long() {
  local file=$1 hold_for=$2 reason=$3 err before status start took
  shift 3
  err=$(scratch_temp) && before=$(scratch_temp) || exit 1
  "$hold_for" 1
  "$@" Kassa 4711 2>"$err"
  check "held for a second: status" 0 "$?"
  check "held for a second: updated" "Kassa 4711/TCP" "$(tail -n 1 "$file" | tr -d '\r')"
  wait "$holder"
  cp "$file" "$before"
  # A run that waits for nothing: what the machine adds to the wait now.
  local reference
  reference=$(time_ms "$@" Kassa 4711)
  # Held until it is over, however long a loaded machine makes the run.
  "$hold_for" 600
  start=$(date +%s%N)
  "$@" Kassa 4712 2>"$err"
  status=$?
  took=$(elapsed_ms "$start")
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  echo "a run on a file held longer than the wait took $took ms (one that waits for nothing: $reference ms)"
  check "held longer than the wait: status" 1 "$status"
  check "held longer than the wait: reason" "$reason" "$(tr -d '\r' < "$err")"
  check "held longer than the wait: unchanged" same "$(cmp -s "$file" "$before" && echo same)"
  check "held longer than the wait: gave up once the bound was over, and not waiting twice" yes \
    "$([ "$took" -ge "$wait_bound_ms" ] && not_waited "$took" $((reference + wait_bound_ms)))"
  rm -f "$err" "$before"
}

fresh_system() {
  rm -rf "$1"
  mkdir -p "$1/drivers/etc"
  printf '%b' "$2" > "$1/drivers/etc/Services"
}
