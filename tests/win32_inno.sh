#!/usr/bin/env bash
# The example Inno Setup installer under Wine, as an administrator or a
# deployment runs it: it makes the entry, and its uninstaller takes it
# out; a failure of Tarnivo's or of any later step rolls the installation
# back and leaves the services file byte for byte and the machine as they
# were; the port can be chosen at deployment; upgrade and repair.
# win32_inno.sh TARNIVO_EXE HOLD_FILE_EXE HIDDEN_STATION_EXE PREFIX_DIR
set -u
exe=$1 hold=$2 hidden=$3 prefix=$4
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
src=$(cd "$(dirname "$0")/.." && pwd)
# Setup and its uninstaller need a window driver even when silent: Wine's
# null driver, which shows nothing.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -k 2>/dev/null; wineserver -w 2>/dev/null

# As doc/installers.md builds it: one command, from any folder.
build() {  # build VERSION NAME [ISCC_OPTIONS...]
  # Waited for, from /: ISCC under Wine takes no SIGINT, and a stop must
  # still reach the test.
  waited env -C / "$src/examples/inno/build.sh" "$exe" "$1" "$prefix/drive_c/$2" "${@:3}" >"$work/iscc" 2>&1
  check "built $2" 0 "$?"
  [ "$failures" -eq 0 ] || cat "$work/iscc"
}
build 1.0.0 kassa-1.0.exe
build 1.1.0 kassa-1.1.exe
build 1.0.0 kassa-failing.exe /DFAIL_AFTER_TARNIVO
cp "$hidden" "$prefix/drive_c/hidden.exe"

installed=$prefix/drive_c/Program\ Files\ \(x86\)/Kassa
[ -d "$prefix/drive_c/Program Files (x86)" ] || installed=$prefix/drive_c/Program\ Files/Kassa
programs=$(dirname "$installed")
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnivo'
product_key='HKLM\Software\Kassa'
key() { wine reg query "$1" 2>/dev/null | tr -d '\r' | awk 'NF >= 3 { $1 = $1; print }'; }
has_key() { wine reg query "$1" >/dev/null 2>&1 && echo yes || echo no; }
entry() { tail -n 1 "$etc/services" | tr -d '\r'; }
kept() { ls "$programs" | grep -i kept; }
# Silent, as a deployment runs it; Setup's own log for Tarnivo's lines.
setup() {  # setup PACKAGE [OPTIONS...]: its exit code
  rm -f "$prefix/drive_c/setup.log"
  wine "C:\\$1" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART '/LOG=C:\setup.log' "${@:2}"
}

# The uninstaller's exit code tells nothing, and it goes on after it:
# done once it and the folder are gone.
uninstall() {
  rm -f "$prefix/drive_c/uninstall.log"
  wine "$(winepath -w "$installed")\\unins000.exe" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART \
    '/LOG=C:\uninstall.log' >/dev/null 2>&1
  until_ready "" ! -e "$installed"
}

# Nothing of the installation: its folder, its keys, the event source, a
# kept file.
nothing_left() {
  echo "$([ -e "$installed" ] && echo folder || echo none) $(has_key "$source_key") $(has_key "$product_key") $(kept)"
}

# After a setup run that must fail, as status: rolled back (5), the file
# as it was before, nothing left (but a kept file EXTRA names).
refused() {  # refused WHAT [EXTRA]
  check "$1: rolled back" 5 "$status"
  check "$1: the file byte for byte" same "$(cmp -s "$work/before" "$etc/services" && echo same)"
  check "$1: nothing of it left" "none no no ${2:-}" "$(nothing_left)"
}

case_installed() {
  # --- Installed: Tarnivo.exe, its event source, the entry; the kept lines
  # discarded once it stands.
  reset_services
  setup kassa-1.0.exe
  check "install: status" 0 "$?"
  check "install: the entry" "Kassa 4711/TCP" "$(entry)"
  check "install: Tarnivo installed" yes "$([ -f "$installed/Tarnivo.exe" ] && echo yes)"
  check "install: Tarnivo's event source, with the installed program" \
    "$(printf 'EventMessageFile REG_EXPAND_SZ %s\\Tarnivo.exe\nTypesSupported REG_DWORD 0x7' "$(winepath -w "$installed")")" \
    "$(key "$source_key")"
  check "install: nothing kept" "" "$(kept)"
  check "install: Tarnivo's run in Setup's log" yes \
    "$(grep -q 'Tarnivo: /keep "C:\\Program Files (x86)\\Kassa.services.kept" Kassa "4711"' \
       "$prefix/drive_c/setup.log" && echo yes)"
  uninstall
  check "uninstall: the file as before the installation" same "$(cmp -s "$orig" "$etc/services" && echo same)"
  check "uninstall: nothing of it left" "none no no " "$(nothing_left)"
}

case_port_at_deployment() {
  # --- The port at deployment.
  reset_services
  setup kassa-1.0.exe /PORT=4712
  check "install /PORT=4712: status, the entry" "0 Kassa 4712/TCP" "$? $(entry)"
  uninstall
}

case_refused() {
  # --- Refused before anything changed: rolled back (5), the file byte for
  # byte, nothing left. As a deployment as the system runs it, where nobody
  # sees Tarnivo's box for the refused port.
  reset_services
  cp "$etc/services" "$work/before"
  # A port Tarnivo would refuse: Setup refuses it itself, before anything
  # changes (1), Tarnivo never runs, so no box of its waits; as a deployment
  # as the system runs it, and on a desktop somebody sees.
  rm -f "$prefix/drive_c/setup.log"
  wine 'C:\hidden.exe' 30 'C:\kassa-1.0.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART "/PORT=47 11" /LOG=C:\setup.log' \
    2>/dev/null
  status=$?
  for how in unseen seen; do
    check "\"/PORT=47 11\", $how: refused before anything changed" 1 "$status"
    check "\"/PORT=47 11\", $how: the file byte for byte" same "$(cmp -s "$work/before" "$etc/services" && echo same)"
    check "\"/PORT=47 11\", $how: nothing of it left" "none no no " "$(nothing_left)"
    check "\"/PORT=47 11\", $how: the reason in Setup's log, Tarnivo never run" "yes no" \
      "$(grep -qF 'Kassa: the port /PORT=47 11 is refused' "$prefix/drive_c/setup.log" && echo yes) $(grep -q 'Tarnivo: /keep' "$prefix/drive_c/setup.log" && echo yes || echo no)"
    [ "$how" = seen ] && break
    setup kassa-1.0.exe "/PORT=47 11" >/dev/null 2>&1
    status=$?
  done
  wine cmd /c 'attrib +r C:\windows\system32\drivers\etc\services' >/dev/null
  setup kassa-1.0.exe
  status=$?
  wine cmd /c 'attrib -r C:\windows\system32\drivers\etc\services' >/dev/null
  refused "a read-only services file"
  check "a read-only services file: Tarnivo's reason in Setup's log" yes \
    "$(grep -qF 'Tarnivo: C:\windows\system32\drivers\etc\services: ' "$prefix/drive_c/setup.log" && echo yes)"
  # Left by a crash in the middle of an installation: refused, and left for
  # a /restore or /discard.
  printf 'Tarnivo kept lines 1\r\n' > "$programs/Kassa.services.kept"
  setup kassa-1.0.exe
  status=$?
  refused "a kept file left by a crash" Kassa.services.kept
  rm -f "$programs/Kassa.services.kept"
}

case_install_dir() {
  # --- Only in Program Files: a folder elsewhere, or one spelt to lead out
  # of it, ends Setup before anything is installed (7); another folder in
  # it is taken.
  for dir in 'C:\Kassa' 'C:\Program Files (x86)\..\Kassa'; do
    reset_services
    cp "$etc/services" "$work/before"
    setup kassa-1.0.exe "/DIR=$dir"
    status=$?
    check "/DIR=$dir: refused before anything changed" 7 "$status"
    check "/DIR=$dir: the file byte for byte, nothing installed" "same none no" \
      "$(cmp -s "$work/before" "$etc/services" && echo same) $([ -e "$prefix/drive_c/Kassa" ] && echo folder || echo none) $(has_key "$product_key")"
    check "/DIR=$dir: the reason in Setup's log" yes "$(grep -q 'Kassa: .* is refused: Kassa installs only' "$prefix/drive_c/setup.log" && echo yes)"
  done
}

case_later_step_fails() {
  # --- A later step fails: Tarnivo changed the file, and the file comes back
  # byte for byte; nothing of the installation stays.
  for line in '' 'kassa 5000/tcp # alt\r\n' 'Kassa 4711/TCP\r\n'; do
    reset_services
    [ -z "$line" ] || printf "$line" >> "$etc/services"
    cp "$etc/services" "$work/before"
    setup kassa-failing.exe
    status=$?
    refused "failing later, [$line] before"
    check "failing later, [$line] before: put back" yes \
      "$(grep -q 'Tarnivo: /restore ' "$prefix/drive_c/setup.log" && echo yes)"
    # From the copy beside the kept file, never from Setup's {tmp}, and
    # the copy gone once it has done its work.
    check "failing later, [$line] before: every Tarnivo run from Program Files" \
      "C:\\Program Files (x86)\\Kassa.rollback-Tarnivo.exe C:\\Program Files (x86)\\Kassa\\Tarnivo.exe" \
      "$(sed -n 's/.*Tarnivo: run from //p' "$prefix/drive_c/setup.log" | tr -d '\r' | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//')"
    check "failing later, [$line] before: the copy gone" no \
      "$([ -e "$prefix/drive_c/Program Files (x86)/Kassa.rollback-Tarnivo.exe" ] && echo yes || echo no)"
  done
  # An event source that stood before stays as it was.
  reset_services
  wine reg add "$source_key" /v EventMessageFile /t REG_EXPAND_SZ /d 'C:\Other\Tarnivo.exe' /f >/dev/null 2>&1
  wine reg add "$source_key" /v TypesSupported /t REG_DWORD /d 7 /f >/dev/null 2>&1
  before=$(key "$source_key")
  setup kassa-failing.exe
  check "failing later, an event source before: it stays as it was" "5 $before" "$? $(key "$source_key")"
  wine reg delete "$source_key" /f >/dev/null 2>&1
}

case_upgrade_and_repair() {
  # --- Upgrade 1.0 to 1.1: one product, the entry; its uninstaller takes
  # both out.
  reset_services
  setup kassa-1.0.exe
  setup kassa-1.1.exe /PORT=4712
  check "upgrade: status, the entry" "0 Kassa 4712/TCP" "$? $(entry)"
  check "upgrade: one product" "unins000.exe" "$(cd "$installed" && ls unins*.exe)"
  check "upgrade: the newer version" 1.1.0 \
    "$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\{6A7B2F43-2C1E-4B8D-9F0A-7D5E3C1B9A24}_is1' \
       /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '$1 == "DisplayVersion" { print $3 }')"
  # A repair: the same package again puts the port back after a hand edit,
  # the one last given where it names none; one it names still wins.
  sed -i 's/^Kassa 4712\/TCP/kassa 9999\/tcp # by hand/' "$etc/services"
  setup kassa-1.1.exe
  check "repair without /PORT: the port last given back" "0 Kassa 4712/TCP" "$? $(entry)"
  check "repair: nothing kept" "" "$(kept)"
  setup kassa-1.1.exe /PORT=4713
  check "repair with /PORT=4713: that port" "0 Kassa 4713/TCP" "$? $(entry)"
  setup kassa-1.1.exe /PORT=4712
  uninstall
  check "upgrade, then uninstall: the file as before" same "$(cmp -s "$orig" "$etc/services" && echo same)"
  check "upgrade, then uninstall: nothing of it left" "none no no " "$(nothing_left)"
}

case_uninstall_held() {
  # --- An uninstallation that cannot take the entry out goes on, and its log
  # says why.
  reset_services
  setup kassa-1.0.exe
  held 20
  uninstall
  kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
  check "uninstall, file held longer than the wait: the entry stays" "Kassa 4711/TCP" "$(entry)"
  check "uninstall, file held longer than the wait: the files removed all the same" "none no no " "$(nothing_left)"
  check "uninstall, file held longer than the wait: the log says why" yes \
    "$(grep -q 'Tarnivo: the entry of Kassa stays (exit code 1)' "$prefix/drive_c/uninstall.log" && echo yes)"
}

run_cases
finish inno
