#!/usr/bin/env bash
# The forms and Event IDs are declared once (app/forms.def), and the build
# makes the lists of the man page, the Windows README and the message
# table from it; the exit statuses are written in several documents for
# their readers. Each must name exactly what the program has, and every
# link of the documentation must lead to a file.
# docs.sh TARNIVO SOURCE_DIR GENERATED_DIR
set -u
tarnivo=$1 src=$(cd "$2" && pwd) generated=$3
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
command -v man >/dev/null || { echo "FAIL: man is not installed (run tests/install_deps.sh)"; exit 1; }
set_of() { sort -u | tr '\n' ' '; }

# The tests' map, and the GoogleTest groups of the source.
readme=$src/tests/README.md
groups=$(sed -n 's/^TEST\(_F\|_P\)\?(\([A-Za-z0-9]*\),.*/\2/p' "$src"/tests/*.cc | sort -u)

case_forms() {
  # --- The forms: as --help prints them, in the man page's synopsis (whose
  # --x|/x is the one switch); README shows some of them.
  lines() { sort -u | sed 's/ *$//'; }
  forms=$("$tarnivo" --help | sed -n 's/^\(Usage:\)\? *tarnivo \(.*\)$/\2/p' | lines)
  check "forms: several, as --help prints them" yes "$([ "$(wc -l <<<"$forms")" -gt 5 ] && echo yes)"
  check "forms: the man page's synopsis" "$forms" \
    "$(MANWIDTH=200 man -l "$generated/tarnivo.1" 2>/dev/null | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' |
     sed -n 's/^ *tarnivo //p' |
     sed -E 's/--([a-z]+)\|\/\1/\/\1/g; s/(ServiceName|Portnummer|KeptFile)/<\1>/g' | lines)"
  shown=$(awk '/^## Using it/ { on = 1 } on && /^```$/ { if (inside) exit; inside = 1; next } inside' "$src/README.md" |
    sed -n 's/^tarnivo //p' | lines)
  check "forms: README shows some" yes "$([ -n "$shown" ] && echo yes)"
  check "forms: README's are the program's" "" "$(comm -23 <(echo "$shown") <(echo "$forms"))"
}

case_exit_statuses() {
  # --- The exit statuses: the program's, in README's table, the man page's
  # and the Windows README's lists.
  statuses=$(sed -n 's/^ *kExit[A-Za-z]* = \([0-9]\).*/\1/p' "$src/app/tarnivo_app.h" | set_of)
  check "exit statuses: the program's" "0 1 2 3 4 " "$statuses"
  check "exit statuses: README's table" "$statuses" "$(sed -n 's/^| \([0-9]\) | .*/\1/p' "$src/README.md" | set_of)"
  check "exit statuses: the man page" "$statuses" \
    "$(sed -n '/^.SH "EXIT STATUS"/,/^.SH /p' "$src/doc/tarnivo.1.in" | sed -n 's/^\.B \([0-9]\)$/\1/p' | set_of)"
  check "exit statuses: the Windows README" "$statuses" \
    "$(sed -n '/^Exit code:/,/^$/p' "$src/doc/README-Windows.txt.in" | sed -n 's/^  \([0-9]\)  .*/\1/p' | set_of)"
  check "exit statuses: --help" "$statuses" \
    "$("$tarnivo" --help | sed -n '/^Exit status:/,$p' | grep -o '\b[0-9] [a-z(]' | cut -c1 | set_of)"
}

case_event_ids() {
  # --- The Event IDs: as declared, in the message table, the man page and
  # the Windows README that the build made.
  events=$(numbered_events)
  check "Event IDs: several, as the program and the framework number them" yes \
    "$([ "$(wc -l <<<"$events")" -gt 5 ] && echo yes)"
  check "Event IDs: the message table's, each message named as declared" "$events" \
    "$(awk -F= '/^MessageId=/ { id = $2 } /^SymbolicName=/ { print id, $2 }' "$generated/messages.mc" | sort -n)"
  ids=$(cut -d' ' -f1 <<<"$events" | set_of)
  check "Event IDs: the man page" "$ids" \
    "$(sed -n '/^.SH "EVENT LOG"/,/^.SH ENVIRONMENT/p' "$generated/tarnivo.1" | sed -n 's/^\.B \([0-9]*\)$/\1/p' | set_of)"
  check "Event IDs: the Windows README" "$ids" \
    "$(sed -n '/^Each kind of failure has its own Event ID/,/^The event.s description/p' "$generated/README-Windows.txt" |
     sed -n 's/^ *\([0-9][0-9]*\)  [a-z].*/\1/p' | set_of)"
}

case_links() {
  # --- Every link of the Markdown documents leads to a file of the tree.
  for doc in "$src"/README.md "$src"/CONTRIBUTING.md "$src"/doc/*.md "$src"/tests/README.md; do
    dir=$(dirname "$doc")
    while IFS= read -r target; do
      case $target in http*|\#*) continue ;; esac
      check "${doc#"$src"/}: the link to $target resolves" yes "$([ -e "$dir/${target%%#*}" ] && echo yes)"
    done < <(grep -o '](\([^)]*\))' "$doc" | sed 's/^](//; s/)$//')
  done
}

case_tests_named() {
  # --- Every test in the source is named in tests/README.md: each
  # GoogleTest group, and each ctest suite (a split one by its name before
  # the first dot).
  check "tests: GoogleTest groups found" yes "$([ "$(wc -l <<<"$groups")" -gt 20 ] && echo yes)"
  suites=$(sed -n 's/.*add_test(NAME \([a-z0-9_]*\).*/\1/p' "$src/tests/CMakeLists.txt" | grep -vx 'fresh_tmp\|make_tmp' | sort -u)
  check "tests: ctest suites found" yes "$([ "$(wc -l <<<"$suites")" -gt 20 ] && echo yes)"
  for name in $groups $suites; do
    check "tests: $name named in tests/README.md" yes "$(grep -q "[\`/]$name[\`./]" "$readme" && echo yes)"
  done
}

case_file_column() {
  # --- The file column: every file it names is there (from tests/), and
  # each file that defines a GoogleTest group is named in a row that names
  # the group.
  declare -A files_of_group=()
  while IFS= read -r row; do
    files=$(cut -d'|' -f4 <<<"$row" | grep -o '`[^`]*`' | tr -d '`')
    for file in $files; do
      check "tests/README.md: $file is there" yes "$([ -e "$src/tests/$file" ] && echo yes)"
    done
    for group in $(cut -d'|' -f3 <<<"$row" | grep -o '`[A-Za-z0-9/]*`' | tr -d '`' | tr '/' ' '); do
      files_of_group[$group]+=" $(tr '\n' ' ' <<<"$files") "
    done
  done < <(grep '^| .* | .* | .* |$' "$readme" | tail -n +2)
  for group in $groups; do
    for defining in $(cd "$src/tests" && grep -lE "^TEST(_F|_P)?\($group," ./*.cc | sed 's#^\./##'); do
      check "tests/README.md: $group's file $defining named in its row" yes \
        "$([[ ${files_of_group[$group]:-} == *" $defining "* ]] && echo yes)"
    done
  done
}

case_split_suites() {
  # --- Every case of a suite split in CMake parts is in exactly one part.
  parts=$(sed -n '/set(end_to_end_parts/,/)/p' "$src/tests/CMakeLists.txt" | grep -o '"[a-z_]*:[a-z_ ]*"' |
          cut -d: -f2 | tr -d '"' | tr ' ' '\n' | sort)
  check "win32_end_to_end: every case in exactly one CMake part" "$(cases_of "$src/tests/win32_end_to_end.sh" | sort)" \
    "$parts"
}

# --- The bound of a run's waits, as the documents give it: the build's.
case_wait_bound() {
  local said
  said=$(grep -hoE '(up to|at most|within|longer than|about) [0-9]+ (s|seconds)\b|[0-9]+ s is a hold' \
           "$src"/README.md "$src"/doc/*.md "$src"/doc/tarnivo.1.in "$src"/doc/README-Windows.txt.in |
         grep -oE '[0-9]+' | sort -u | tr '\n' ' ')
  check "the wait's bound: as the build has it wherever the documents give it" "$((wait_bound_ms / 1000)) " "$said"
  check "the wait's bound: given in several places" yes \
    "$([ "$(grep -cE '(up to|at most|within) [0-9]+ (s|seconds)\b' "$src"/doc/*.md "$src"/doc/tarnivo.1.in |
           awk -F: '{ n += $2 } END { print n }')" -gt 3 ] && echo yes)"
}

# --- How long a call may go unanswered, as the documents give it: the build's.
case_unanswered_bound() {
  check "the unanswered call's bound: as the build has it wherever the documents give it" \
    "$((unanswered_bound_ms / 1000)) " \
    "$(grep -hoE 'unanswered for [0-9]+ seconds' "$src"/doc/*.md "$src"/doc/tarnivo.1.in | grep -oE '[0-9]+' |
       sort -u | tr '\n' ' ')"
  check "the unanswered call's bound: in the manual and the man page" "2" \
    "$(grep -lE 'unanswered for [0-9]+ seconds' "$src"/doc/the-file.md "$src"/doc/tarnivo.1.in | wc -l)"
}

# --- platform/'s rooms include one another in layers, never in a circle.
case_platform_layers() {
  local edges
  edges=$(cd "$src/platform" && for file in */*; do
    grep -o '^#include "platform/[a-z]*/' "$file" | cut -d/ -f2 | sed "s#^#${file%%/*} #"
  done | awk '$1 != $2' | sort -u)
  check "platform layers: rooms that include others found" yes "$([ "$(wc -l <<<"$edges")" -gt 10 ] && echo yes)"
  check "platform layers: no circle" "" "$(tsort <<<"$edges" 2>&1 >/dev/null)"
}

run_cases
finish docs
