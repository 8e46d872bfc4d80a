#!/usr/bin/env bash
# Builds Tarnivo.exe and its ZIP, and the native program and its Debian
# package, from two checkouts of this source at two paths of different
# depth, one built inside itself and one beside, and checks that both
# give the same bytes (where they do not, it says where they differ), and
# what the ZIP holds. win32_reproducible.sh SOURCE_DIR WORK_DIR
set -u
src=$(realpath "$1") work=$(realpath -m "$2")
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"

rm -rf "$work" && mkdir -p "$work"
# A checkout: the source's files as they stand in its work tree.
checkout() {
  mkdir -p "$1"
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf -) |
    tar -xf - -C "$1"
}
one=$work/one/tarnivo two=$work/two/a/b/src
checkout "$one" && checkout "$two" || { echo "FAIL: the checkouts"; exit 1; }
sources=("$one" "$two")
builds=("$one/build-win32" "$work/two/out-win32")
native=("$one/build-native" "$work/two/out-native")
# The package as Debian's tools build one: its files' times are the
# source's (SOURCE_DATE_EPOCH, here the last commit's), not the build's.
epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
native_build() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF >"$2.log" 2>&1 &&
    cmake --build "$2" -j "$(nproc)" >>"$2.log" 2>&1 &&
    (cd "$2" && SOURCE_DATE_EPOCH=$epoch cpack -G DEB >>"$2.log" 2>&1) ||
    { echo "FAIL: the native build in $2:"; tail -n 20 "$2.log"; exit 1; }
}
pids=()
for i in 0 1; do
  release_build "${sources[$i]}" "${builds[$i]}" & pids+=($!)
  (mkdir -p "${native[$i]}" && native_build "${sources[$i]}" "${native[$i]}") & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || exit 1; done
zip=Tarnivo-${TARNIVO_VERSION:?the build gives it}-win32.zip
deb=tarnivo_${TARNIVO_VERSION}_$(dpkg --print-architecture).deb
case_same_from_both_checkouts() {
  # Each file the same from both checkouts, or where it differs.
  for file in "Tarnivo.exe:${builds[0]}/Tarnivo.exe:${builds[1]}/Tarnivo.exe" \
              "the ZIP:${builds[0]}/$zip:${builds[1]}/$zip" \
              "the native program:${native[0]}/tarnivo:${native[1]}/tarnivo" \
              "the Debian package:${native[0]}/$deb:${native[1]}/$deb"; do
    IFS=: read -r what a b <<<"$file"
    check "$what the same from both checkouts" same \
      "$(/usr/bin/python3 "$(dirname "$0")/tools/bytes_differ.py" "$a" "$b" && echo same)"
  done
}

case_the_zip() {
  work_zip=${builds[0]}/$zip
  echo "--- $zip"
  unzip -l "$work_zip"
  check "zip contents" "LICENSE.txt README.txt Tarnivo.exe" \
    "$(unzip -Z1 "$work_zip" | sort | tr '\n' ' ' | sed 's/ $//')"
  check "zip holds the program as built" same \
    "$(unzip -p "$work_zip" Tarnivo.exe | cmp -s - "${builds[0]}/Tarnivo.exe" && echo same)"
  unzip -p "$work_zip" Tarnivo.exe > "$work/shipped.exe"
  check "the shipped Tarnivo.exe has no debug sections" "" \
    "$(i686-w64-mingw32-objdump -h "$work/shipped.exe" | awk '$2 ~ /^\.debug/ { print $2 }')"
  check "its debug information beside it in the build, linked" "Tarnivo.exe.debug yes" \
    "$(i686-w64-mingw32-objcopy --dump-section .gnu_debuglink=/dev/stdout "$work/shipped.exe" /dev/null | tr -d '\0' | cut -c1-17) $(
    i686-w64-mingw32-objdump -h "${builds[0]}/Tarnivo.exe.debug" | grep -q '\.debug_info' && echo yes)"
  check "README.txt has CR LF line ends, every one" "$(wc -l < "${builds[0]}/generated/README-Windows.txt") yes" \
    "$(unzip -p "$work_zip" README.txt | grep -c $'\r$') $([ "$(unzip -p "$work_zip" README.txt | wc -l)" -gt 200 ] && echo yes)"
  check "README.txt names the build's version" "Tarnivo $TARNIVO_VERSION" \
    "$(unzip -p "$work_zip" README.txt | head -n 1 | tr -d '\r')"
  check "LICENSE.txt is the licence" "$(cat "$src/LICENSE")" "$(unzip -p "$work_zip" LICENSE.txt | tr -d '\r')"
}

run_cases
finish reproducible
