#!/usr/bin/env bash
# Builds tarnivo and gives the service Kassa port 4711 in a copy of the
# example system directory, showing its entry before and after.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF >/dev/null
cmake --build build-example -j "$(nproc)" --target tarnivo >/dev/null
rm -rf build-example/example
cp -r examples/system32 build-example/example
services=build-example/example/drivers/etc/Services
echo "before:"; grep -in '^kassa' "$services" || true
status=0
TARNIVO_SYSTEM_DIR=build-example/example ./build-example/tarnivo Kassa 4711 || status=$?
echo "exit status $status"
echo "after:";  grep -in '^kassa' "$services"
