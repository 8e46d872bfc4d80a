#!/usr/bin/env bash
# Builds the native program under AddressSanitizer and UndefinedBehaviorSanitizer
# and the Windows program with mingw-w64, and runs every test of both; the
# Windows tests run under Wine and fail, never skip, when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for tool in cmake i686-w64-mingw32-g++ i686-w64-mingw32-windres wine; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tests/install_deps.sh)" >&2; exit 1; }
done

cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Debug -DTARNIVO_SANITIZE=ON
cmake --build build-native -j "$jobs"
(cd build-native && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win32 -j "$jobs"
(cd build-win32 && ctest --output-on-failure -j "$jobs")
