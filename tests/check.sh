# Shared by the shell tests: `check WHAT EXPECTED ACTUAL` counts a pass or
# prints the difference; `finish NAME` prints the tally and fails on any
# failure.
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
