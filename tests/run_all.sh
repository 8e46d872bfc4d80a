#!/usr/bin/env bash
# Builds the native program under AddressSanitizer and UndefinedBehaviorSanitizer
# and the Windows program with mingw-w64, and runs every test of both; the
# Windows tests run under Wine and fail, never skip, when it is missing. Then
# fuzzes the update for a minute (TARNIVO_FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for tool in cmake clang++ ld.lld i686-w64-mingw32-g++ i686-w64-mingw32-windres wine; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tests/install_deps.sh)" >&2; exit 1; }
done

cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Debug -DTARNIVO_SANITIZE=ON -DTARNIVO_TESTS=ON -DTARNIVO_WERROR=ON
cmake --build build-native -j "$jobs"
(cd build-native && ctest --output-on-failure -j "$jobs")

# The update against its rule on arbitrary files, for a bounded time; the
# corpus in the repository seeds it and stays as it is.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTARNIVO_FUZZ=ON -DTARNIVO_TESTS=OFF -DTARNIVO_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs" --target update_fuzzer
rm -rf build-fuzz/corpus build-fuzz/artifacts && mkdir -p build-fuzz/corpus build-fuzz/artifacts
build-fuzz/update_fuzzer -max_total_time="${TARNIVO_FUZZ_SECONDS:-60}" \
  -artifact_prefix=build-fuzz/artifacts/ build-fuzz/corpus tests/fuzz/corpus

cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DTARNIVO_TESTS=ON -DTARNIVO_WERROR=ON -DTARNIVO_NATIVE="$PWD/build-native/tarnivo"
cmake --build build-win32 -j "$jobs"
(cd build-win32 && ctest --output-on-failure -j "$jobs")
