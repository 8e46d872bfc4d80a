#!/usr/bin/env bash
# Builds the ZIP of Tarnivo.exe and lists it. zip_test.sh BUILD_DIR
set -u
cd "$1" || exit 1
rm -f Tarnivo-*-win32.zip
cpack -G ZIP >/dev/null || { echo "FAIL cpack ZIP"; exit 1; }
zip=$(ls Tarnivo-*-win32.zip)
echo "--- $zip"
unzip -l "$zip"
contents=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
if [ "$contents" == "README.txt Tarnivo.exe " ]; then
  echo "zip: 1 passed, 0 failed"
else
  echo "FAIL zip contents: $contents"
  echo "zip: 0 passed, 1 failed"
  exit 1
fi
