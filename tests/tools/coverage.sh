#!/usr/bin/env bash
# Which lines and branches of services/ and platform/ the native suite
# reaches: builds with gcov's counters in build-coverage, runs the suite
# and prints gcovr's report, branch by branch (Debian: gcovr).
# tests/tools/coverage.sh [-- GCOVR_OPTIONS...]
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v gcovr >/dev/null || { echo "missing: gcovr (apt-get install gcovr)" >&2; exit 1; }
cmake -S . -B build-coverage -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="--coverage" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage" >/dev/null
cmake --build build-coverage -j "$(nproc)" >/dev/null
find build-coverage -name '*.gcda' -delete
# The memory test and the package build programs of their own. Runs as
# another user cannot write the counters and say so on standard error,
# which fails the robustness test's checks of it: only the counts matter.
(cd build-coverage && ctest -j "$(nproc)" -E '^(memory|package)$' >/dev/null) ||
  echo "(some tests failed under the coverage build; the counts stand)"
shift $(( $# > 0 ? 1 : 0 )) || true
gcovr -r . --object-directory build-coverage --filter 'services/' --filter 'platform/' \
  --exclude '.*-win32\.cc' --exclude-unreachable-branches --exclude-throw-branches --branches "$@"
gcovr -r . --object-directory build-coverage --filter 'services/' --filter 'platform/' \
  --exclude '.*-win32\.cc' --exclude-unreachable-branches --exclude-throw-branches "$@"
