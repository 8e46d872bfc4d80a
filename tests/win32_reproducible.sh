#!/usr/bin/env bash
# Builds Tarnivo.exe and its ZIP twice from this source, in two directories
# of different depth, and checks that both builds give the same bytes, and
# what the ZIP holds. win32_reproducible.sh SOURCE_DIR WORK_DIR
set -u
src=$(realpath "$1") work=$2
# shellcheck source=harness.sh
. "$(dirname "$0")/harness.sh"

rm -rf "$work" && mkdir -p "$work"
mkdir -p "$work/b"
for dir in "$work/a" "$work/b/deeper"; do release_build "$src" "$dir"; done
zip=Tarnivo-${TARNIVO_VERSION:?the build gives it}-win32.zip
check "Tarnivo.exe the same from both builds" same \
  "$(cmp -s "$work/a/Tarnivo.exe" "$work/b/deeper/Tarnivo.exe" && echo same || cmp "$work/a/Tarnivo.exe" "$work/b/deeper/Tarnivo.exe")"
check "ZIP the same from both builds" same \
  "$(cmp -s "$work/a/$zip" "$work/b/deeper/$zip" && echo same || cmp "$work/a/$zip" "$work/b/deeper/$zip")"

echo "--- $zip"
unzip -l "$work/a/$zip"
check "zip contents" "LICENSE.txt README.txt Tarnivo.exe" \
  "$(unzip -Z1 "$work/a/$zip" | sort | tr '\n' ' ' | sed 's/ $//')"
check "zip holds the program as built" same \
  "$(unzip -p "$work/a/$zip" Tarnivo.exe | cmp -s - "$work/a/Tarnivo.exe" && echo same)"
unzip -p "$work/a/$zip" Tarnivo.exe > "$work/shipped.exe"
check "the shipped Tarnivo.exe has no debug sections" "" \
  "$(i686-w64-mingw32-objdump -h "$work/shipped.exe" | awk '$2 ~ /^\.debug/ { print $2 }')"
check "its debug information beside it in the build, linked" "Tarnivo.exe.debug yes" \
  "$(i686-w64-mingw32-objcopy --dump-section .gnu_debuglink=/dev/stdout "$work/shipped.exe" /dev/null | tr -d '\0' | cut -c1-17) $(
    i686-w64-mingw32-objdump -h "$work/a/Tarnivo.exe.debug" | grep -q '\.debug_info' && echo yes)"
check "README.txt has CR LF line ends" "$(wc -l < "$src/doc/README-Windows.txt.in")" \
  "$(unzip -p "$work/a/$zip" README.txt | grep -c $'\r$')"
check "README.txt names the build's version" "Tarnivo $TARNIVO_VERSION" \
  "$(unzip -p "$work/a/$zip" README.txt | head -n 1 | tr -d '\r')"
check "LICENSE.txt is the licence" "$(cat "$src/LICENSE")" "$(unzip -p "$work/a/$zip" LICENSE.txt | tr -d '\r')"
finish reproducible
