# Shared by the shell tests: `check WHAT EXPECTED ACTUAL` counts a pass or
# prints the difference; `finish NAME` prints the tally and fails on any
# failure; `long_line FILE HEAD BYTES TAIL` writes HEAD, BYTES NUL bytes held
# sparse (no disk until the program writes them), and TAIL;
# `release_build SOURCE DIR [CMAKE_OPTIONS...]` configures and builds the
# Windows release ZIP in DIR.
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

release_build() {
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$(nproc)" --target zip >>"$dir.log" 2>&1 ||
    { echo "FAIL build in $dir:"; tail -n 20 "$dir.log"; exit 1; }
}
