#!/usr/bin/env bash
# The example MSI package, built with wixl and installed silently with
# msiexec under Wine: it installs Tarnivo.exe and makes the entry; with the
# services file held longer than Tarnivo waits, the installation fails and
# is rolled back; removing it takes the entry out again.
# msi_test.sh TARNIVO_EXE HOLD_FILE_EXE SERVENT_EXE PREFIX_DIR
set -u
exe=$1 hold=$2 servent=$3 prefix=$4
# A fresh prefix: one that a product of an earlier package stayed installed
# in would keep Tarnivo.exe, whose component they share, on removal.
rm -rf "$prefix"
# shellcheck source=wine_prefix.sh
. "$(dirname "$0")/wine_prefix.sh"
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"
for tool in wixl msiinfo; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (run tests/install_deps.sh)"; exit 1; }
done
work=$(mktemp -d)
on_exit 'rm -rf "$work"'
wineserver -p >/dev/null 2>&1
src=$(cd "$(dirname "$0")/.." && pwd)

# As README builds it, from the source's root, with the build tree's path
# relative to it (wixl takes the file's path as the package will know it).
build=$(realpath --relative-to="$src" "$(dirname "$exe")")
(cd "$src" && wixl -D TarnivoExe="$build/Tarnivo.exe" -o "$build/kassa-1.0.msi" examples/msi/tarnivo-example.wxs)
check "package: built" 0 "$?"
mv "$src/$build/kassa-1.0.msi" "$prefix/drive_c/kassa-1.0.msi"

# What Wine cannot show: the action runs elevated, in the script, and its
# failure counts. Type 3090 is 18 (the installed file run with arguments)
# + 1024 (deferred) + 2048 (not impersonated), without 64 (ignore the
# exit code).
table() { msiinfo export "$prefix/drive_c/kassa-1.0.msi" "$1" | tr -d '\r'; }
action() { table CustomAction | awk -F'\t' -v a="$1" '$1 == a { print $1, $2, $3, $4 }'; }
sequence() { table InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
between() {  # between FIRST ACTION LAST: yes where ACTION is sequenced between the two
  [ "$(sequence "$1")" -lt "$(sequence "$2")" ] && [ "$(sequence "$2")" -lt "$(sequence "$3")" ] && echo yes
}
check "package: the action runs Tarnivo.exe deferred, as the system, its exit code checked" \
  "SetKassaPort 3090 TarnivoExe Kassa 4711" "$(action SetKassaPort)"
check "package: the action runs after InstallFiles and before InstallFinalize" yes \
  "$(between InstallFiles SetKassaPort InstallFinalize)"
# The removal's: 3090 + 64, its exit code ignored.
check "package: the removal runs Tarnivo.exe deferred, as the system, its exit code ignored" \
  "RemoveKassaPort 3154 TarnivoExe /remove Kassa" "$(action RemoveKassaPort)"
check "package: the removal runs after InstallInitialize and before RemoveFiles" yes \
  "$(between InstallInitialize RemoveKassaPort RemoveFiles)"
check "package: the removal only on a full removal, not on an upgrade" \
  '(REMOVE~="ALL") AND (NOT UPGRADINGPRODUCTCODE)' \
  "$(table InstallExecuteSequence | awk -F'\t' '$1 == "RemoveKassaPort" { print $2 }')"

installed() { [ -f "$prefix/drive_c/Program Files (x86)/Kassa/Tarnivo.exe" ] && echo yes || echo no; }

reset
start=$(date +%s%N)
wine msiexec /i 'C:\kassa-1.0.msi' /qn
status=$?
echo "installing took $(elapsed_ms "$start") ms"
check "install: status" 0 "$status"
check "install: Tarnivo.exe installed" yes "$(installed)"
check "install: entry made" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"

check "install: the entry resolved" 4711 "$(wine "$servent" Kassa | tr -d '\r')"
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnivo'
event_source() { wine reg query "$source_key" 2>/dev/null | tr -d '\r' | awk 'NF >= 3 { $1 = $1; print }'; }
check "install: Tarnivo's event source registered, with the installed program" \
  "$(printf 'EventMessageFile REG_SZ C:\\Program Files (x86)\\Kassa\\Tarnivo.exe\nTypesSupported REG_DWORD 0x7')" \
  "$(event_source)"

wine msiexec /x 'C:\kassa-1.0.msi' /qn
check "remove: status" 0 "$?"
check "remove: Tarnivo.exe removed" no "$(installed)"
check "remove: the services file as before the installation" same "$(cmp -s "$orig" "$etc/services" && echo same)"
check "remove: the entry no longer resolved" "" "$(wine "$servent" Kassa | tr -d '\r')"
check "remove: the event source gone" 1 "$(wine reg query "$source_key" >/dev/null 2>&1; echo "$?")"

reset
rm -f "$prefix/drive_c/held"
wine "$hold" 'C:\windows\system32\drivers\etc\services' 'C:\held' 20 &
holder=$!
for _ in $(seq 100); do [ -f "$prefix/drive_c/held" ] && break; sleep 0.1; done
check "holder is holding" yes "$([ -f "$prefix/drive_c/held" ] && echo yes)"
start=$(date +%s%N)
wine msiexec /i 'C:\kassa-1.0.msi' /qn
status=$?
echo "installing beside a holder took $(elapsed_ms "$start") ms, msiexec's status seen from Linux: $status"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
# 1603 on Windows; Wine's exit code reaches Linux as its low byte.
check "held longer than Tarnivo waits: installation failed" yes "$([ "$status" -ne 0 ] && echo yes)"
check "held longer than Tarnivo waits: rolled back, Tarnivo.exe not left installed" no "$(installed)"
check "held longer than Tarnivo waits: services file untouched" same "$(cmp -s "$orig" "$etc/services" && echo same)"
finish msi
