#!/usr/bin/env bash
# Builds the native program under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzer, and the Windows program with
# mingw-w64, and runs every test of both and the fuzzer (for a minute:
# TARNIVO_FUZZ_SECONDS), all three at once where there are cores for them.
# The Windows tests run under Wine and fail, never skip, when it is
# missing. Each line of a part's output comes marked with the part's name.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for tool in cmake clang++ ld.lld i686-w64-mingw32-g++ i686-w64-mingw32-windres wine; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tests/install_deps.sh)" >&2; exit 1; }
done

parts=()
part() {  # part NAME COMMAND...: started in the background, its lines marked
  local name=$1
  shift
  { "$@" 2>&1 | sed -u "s/^/[$name] /"; exit "${PIPESTATUS[0]}"; } &
  parts+=("$name:$!")
}
wait_parts() {  # fails, naming them, where any part failed
  local p failed=()
  for p in "${parts[@]}"; do wait "${p#*:}" || failed+=("${p%%:*}"); done
  parts=()
  [ "${#failed[@]}" -eq 0 ] || { echo "FAILED: ${failed[*]}" >&2; return 1; }
}

build_native() {
  cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Debug -DTARNIVO_SANITIZE=ON -DTARNIVO_TESTS=ON -DTARNIVO_WERROR=ON
  cmake --build build-native -j "$jobs"
}
build_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARNIVO_FUZZ=ON -DTARNIVO_TESTS=OFF -DTARNIVO_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j "$jobs" --target update_fuzzer
}
build_win32() {
  cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release \
    -DTARNIVO_TESTS=ON -DTARNIVO_WERROR=ON -DTARNIVO_NATIVE="$PWD/build-native/tarnivo"
  cmake --build build-win32 -j "$jobs"
}
# The update against its rule on arbitrary files, for a bounded time; the
# corpus in the repository seeds it and stays as it is.
fuzz() {
  rm -rf build-fuzz/corpus build-fuzz/artifacts && mkdir -p build-fuzz/corpus build-fuzz/artifacts
  build-fuzz/update_fuzzer -max_total_time="${TARNIVO_FUZZ_SECONDS:-60}" \
    -artifact_prefix=build-fuzz/artifacts/ build-fuzz/corpus tests/fuzz/corpus
}
# Each ctest's output, for the one count at the end. However this ends,
# no part outlives it.
summaries=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$summaries"' EXIT
run_tests() {  # run_tests BUILD_DIR [CTEST_OPTIONS...]
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") | tee "$(mktemp "$summaries/ctest.XXXXXX")"
}
# "N passed, N failed, N skipped" over every ctest of the run: its summary
# line counts the skipped among the passed.
closing_count() {
  cat "$summaries"/ctest.* 2>/dev/null | awk '
    /tests passed, [0-9]+ tests? failed out of [0-9]+/ { failed += $4; total += $NF }
    /\(Skipped\)$/ { skipped++ }
    END { printf "%d passed, %d failed, %d skipped\n", total - failed - skipped, failed, skipped }'
}

start=$(date +%s)
part native build_native
part fuzz build_fuzz
part win32 build_win32
wait_parts
echo "built in $(( $(date +%s) - start )) s"
part native run_tests build-native
part fuzz fuzz
status=0
if [ "$jobs" -ge 6 ]; then
  part win32 run_tests build-win32
else
  # With few cores, the bound on how long a stop of every Windows suite
  # may take would measure the other parts: that test runs alone, after
  # them.
  part win32 run_tests build-win32 -E '^win32_interrupted$'
  wait_parts || status=1
  part win32 run_tests build-win32 -R '^win32_interrupted$'
fi
wait_parts || status=1
echo "built and tested in $(( $(date +%s) - start )) s"
closing_count
exit "$status"
