#!/usr/bin/env bash
# The 32-bit Tarnivo.exe on 64-bit Windows, as most machines are: in a
# 64-bit prefix it edits the services file of the 64-bit system directory
# (drivers\etc is not redirected to SysWOW64), and 64-bit programs resolve
# what it wrote. win32_on_win64.sh TARNIVO_EXE SERVENT64_EXE SERVENT32_EXE PREFIX_DIR
set -u
exe=$1 servent64=$2 servent32=$3 prefix=$4
export WINEARCH=win64
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
wineserver -p >/dev/null 2>&1
resolve() { wine "$1" "$2" | tr -d '\r'; }

case_update() {
  check "a 64-bit prefix" yes "$([ -d "$prefix/drive_c/windows/syswow64" ] && echo yes)"
  reset_services
  wine "$exe" Kassa 4711
  check "update: status" 0 "$?"
  check "update: in the 64-bit system directory's file" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"
  check "update: no file of its own for 32-bit programs" no \
    "$([ -e "$prefix/drive_c/windows/syswow64/drivers/etc" ] && echo yes || echo no)"
  check "update: a 64-bit program resolves it" 4711 "$(resolve "$servent64" Kassa)"
  check "update: a 32-bit program resolves it" 4711 "$(resolve "$servent32" Kassa)"
}

case_removal() {
  wine "$exe" /remove Kassa
  check "removal: status" 0 "$?"
  check "removal: the file as it was" same "$(cmp -s "$orig" "$etc/services" && echo same)"
  check "removal: a 64-bit program no longer resolves it" "" "$(resolve "$servent64" Kassa)"
}

run_cases
finish win64
