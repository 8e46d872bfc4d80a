#!/usr/bin/env bash
# Builds the ZIP of Tarnivo.exe and lists it. zip_test.sh BUILD_DIR
set -u
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
cd "$1" || exit 1
rm -f Tarnivo-*-win32.zip
cpack -G ZIP >/dev/null || check "cpack ZIP" ok failed
zip=$(ls Tarnivo-*-win32.zip 2>/dev/null)
if [ -n "$zip" ]; then
  echo "--- $zip"
  unzip -l "$zip"
fi
check "zip contents" "README.txt Tarnivo.exe" "$(unzip -Z1 "$zip" 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//')"
finish zip
