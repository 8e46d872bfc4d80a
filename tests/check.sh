# Shared by the shell tests: `check WHAT EXPECTED ACTUAL` counts a pass or
# prints the difference; `finish NAME` prints the tally and fails on any
# failure; `long_line FILE HEAD BYTES TAIL` writes HEAD, BYTES NUL bytes held
# sparse (no disk until the program writes them), and TAIL.
failures=0 passes=0

check() {
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}

finish() {
  echo "$1: $passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}

long_line() {
  printf '%s' "$2" > "$1"
  truncate -s $((${#2} + $3)) "$1"
  printf '%s' "$4" >> "$1"
}
