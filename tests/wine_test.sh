#!/usr/bin/env bash
# Tarnivo.exe end to end under Wine, in a prefix of its own in the build tree:
# wine_test.sh TARNIVO_EXE HOLD_FILE_EXE PREFIX_DIR [NATIVE_TARNIVO]
set -u
exe=$1 hold=$2 prefix=$3 native=${4:-}
export WINEDEBUG=-all WINEPREFIX=$prefix
unset DISPLAY WAYLAND_DISPLAY
command -v wine >/dev/null || { echo "FAIL: wine is not installed"; exit 1; }

# A prefix takes seconds to make: make it once, and restore its services
# file before each case.
if [ ! -f "$prefix/.ready" ]; then
  rm -rf "$prefix"
  wineboot -i >/dev/null 2>&1 && wineserver -w || { echo "FAIL: wineboot"; exit 1; }
  touch "$prefix/.ready"
fi
etc=$prefix/drive_c/windows/system32/drivers/etc
[ -f "$etc/services.orig" ] || cp "$etc/services" "$etc/services.orig"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=check.sh
. "$(dirname "$0")/check.sh"

reset() {
  rm -f "$etc"/[Ss]ervices "$etc"/[Ss]ervices.tmp
  cp "$etc/services.orig" "$etc/services"
}

unchanged() { cmp -s "$etc/services.orig" "$etc/services" && echo unchanged || echo changed; }
services_files() { (cd "$etc" && ls -d [Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]* | grep -v '\.orig$' | tr '\n' ' '); }

reset
wine "$exe" Kassa 4711
check "update: status" 0 "$?"
expected=$(cat "$etc/services.orig"; printf 'Kassa 4711/TCP\r\n')
check "update: entry appended with CR LF" "$expected" "$(cat "$etc/services")"
check "update: one services file, its case kept" "services " "$(services_files)"

wine "$exe" kassa 4712
check "second update: status" 0 "$?"
expected=$(cat "$etc/services.orig"; printf 'kassa 4712/TCP\r\n')
check "second update: replaced in place" "$expected" "$(cat "$etc/services")"

for args in "" "Kassa" "Kassa 4711 extra"; do
  reset
  # shellcheck disable=SC2086
  WINEDEBUG=+relay wine "$exe" $args 2>"$work/relay"
  status=$?
  check "[$args]: status" 2 "$status"
  check "[$args]: usage box" \
    'Call user32.MessageBoxA(00000000,@ "Syntax Tarnivo.exe <ServiceName> <Portnummer>",@ "Tarnivo",00000000)' \
    "$(grep -a 'Call user32.MessageBoxA' "$work/relay" | sed -E 's/^[0-9a-f]+://; s/[0-9a-f]{8} "/@ "/g; s/\) ret=.*/)/')"
  check "[$args]: untouched" unchanged "$(unchanged)"
done

reset
wine "$exe" "Kassa Neu" "47 11"
check "name with a blank: refused" 2 "$?"
wine "$exe" Kassa "47 11"
check "quoted port: status" 0 "$?"
check "quoted port: taken whole" "Kassa 47 11/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"

reset
wine "$hold" 'C:\windows\system32\drivers\etc\services' 'C:\held' 20 &
holder=$!
for _ in $(seq 100); do [ -f "$prefix/drive_c/held" ] && break; sleep 0.1; done
check "holder is holding" yes "$([ -f "$prefix/drive_c/held" ] && echo yes)"
wine "$exe" Kassa 4711
check "held by another program: status" 1 "$?"
kill "$holder" 2>/dev/null; wineserver -k 2>/dev/null; wait "$holder" 2>/dev/null
rm -f "$prefix/drive_c/held"
check "held by another program: untouched" unchanged "$(unchanged)"

reset
rm -f "$etc/services"
wine "$exe" Kassa 4711
check "missing file: status" 1 "$?"
check "missing file: nothing created" "" "$(services_files)"

if [ -n "$native" ]; then
  # The native build and the Windows one on the same prefix, one after the other.
  reset
  env -u TARNIVO_SYSTEM_DIR "$native" Kassa 4711
  check "native on the prefix: status" 0 "$?"
  check "native on the prefix: one services file" "services " "$(services_files)"
  wine "$exe" Kassa 4712
  check "then Tarnivo.exe: status" 0 "$?"
  check "then Tarnivo.exe: one services file" "services " "$(services_files)"
  check "one entry for Kassa" "Kassa 4712/TCP" "$(grep -ai '^kassa' "$etc/services" | tr -d '\r')"
  check "the other lines kept" "$(tr -d '\r' < "$etc/services.orig")" \
    "$(grep -aiv '^kassa' "$etc/services" | tr -d '\r')"
fi

reset
finish wine
