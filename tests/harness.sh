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
# hold BASE and the eight new entries, each once. `services_files DIR`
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
  "/keep" "/keep kassa.kept Kassa 4711" "/keep kassa.kept /remove Kassa" "/restore kassa.kept Kassa" "/restore"
  "/discard kassa.kept Kassa" "/check /keep kassa.kept Kassa 4711" "/keep /remove Kassa")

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

# A suite in cases, each a function case_NAME: `run_cases NAME...` runs
# them in that order, those that one of TARNIVO_CASES' patterns names
# (globs, blank-separated; every case where it is unset or empty), and
# says how long each took. A pattern that names no case fails: a misspelt
# one never passes for cases that ran.
run_cases() {
  # Named so that no case's own variables stand in for them.
  local run_cases_name run_cases_pattern run_cases_patterns run_cases_matched run_cases_start
  local -A run_cases_named=()
  read -ra run_cases_patterns <<<"${TARNIVO_CASES:-*}"
  for run_cases_name in "$@"; do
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
      check "$what, crash $state ($spelling): the next run succeeds, waiting less than a second" "0 yes" \
        "$status $([ "$took" -lt $((reference + 1000)) ] && echo yes)"
      check "$what, crash $state ($spelling): one file spelt as before, nothing beside" "$spelling " "$names"
      check "$what, crash $state ($spelling): the new content" same \
        "$(cmp -s "$new" "$etc/${names%% *}" && echo same)"
    done
  done
}

many_at_once() {
  local what=$1 file=$2 base=$3 rounds=$4 round i statuses
  shift 4
  statuses=$(scratch_temp -d) || exit 1
  cp "$base" "$file"
  for round in $(seq 1 "$rounds"); do
    for i in $(seq 1 16); do
      ("$@" "svc$round-$i" "$i"; echo $? > "$statuses/$i") &
    done
    wait
    for i in $(seq 1 16); do
      check "$what, round $round, run $i: status" 0 "$(cat "$statuses/$i")"
      check "$what, round $round, run $i: its entry once" 1 \
        "$(tr -d '\r' < "$file" | grep -cx "svc$round-$i $i/TCP")"
    done
  done
  rm -rf "$statuses"
  check "$what: every old line kept" "" "$(tr -d '\r' < "$file" | grep -vxFf - <(tr -d '\r' < "$base"))"
  check "$what: nothing but the entries added" $((rounds * 16)) $(($(wc -l < "$file") - $(wc -l < "$base")))
  check "$what: one services file, nothing beside" "${file##*/}" \
    "$(cd "${file%/*}" && ls -d [Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*)"
}

add_and_remove_at_once() {
  local what=$1 file=$2 base=$3 i statuses
  shift 3
  statuses=$(scratch_temp -d) || exit 1
  { cat "$base"; for i in $(seq 1 8); do printf 'gone%d %d/tcp\r\n' "$i" "$i"; done; } > "$file"
  for i in $(seq 1 8); do
    ("$@" "added$i" "$i"; echo $? > "$statuses/add$i") &
    ("$@" /remove "gone$i"; echo $? > "$statuses/remove$i") &
  done
  wait
  for i in $(seq 1 8); do
    check "$what, add $i: status" 0 "$(cat "$statuses/add$i")"
    check "$what, add $i: its entry once" 1 "$(tr -d '\r' < "$file" | grep -cx "added$i $i/TCP")"
    check "$what, remove $i: status" 0 "$(cat "$statuses/remove$i")"
    check "$what, remove $i: its entry gone" 0 "$(tr -d '\r' < "$file" | grep -c "^gone$i ")"
  done
  rm -rf "$statuses"
  check "$what: every old line kept" "" "$(tr -d '\r' < "$file" | grep -vxFf - <(tr -d '\r' < "$base"))"
  check "$what: nothing but the new entries added" 8 $(($(wc -l < "$file") - $(wc -l < "$base")))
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
  "$hold_for" 20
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
  check "held longer than the wait: gave up after waiting 10 s, within 11 s" yes \
    "$([ "$took" -ge 10000 ] && [ "$took" -le $((reference + 11000)) ] && echo yes)"
  rm -f "$err" "$before"
}

fresh_system() {
  rm -rf "$1"
  mkdir -p "$1/drivers/etc"
  printf '%b' "$2" > "$1/drivers/etc/Services"
}
