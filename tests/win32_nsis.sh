#!/usr/bin/env bash
# The example NSIS installer under Wine, as an administrator runs it: it
# makes the entry, and its uninstaller takes it out; a failure of Tarnivo's
# or of any later step fails the installation and leaves the services file
# and the machine as they were; the port can be chosen at deployment.
# win32_nsis.sh TARNIVO_EXE HOLD_FILE_EXE PREFIX_DIR
set -u
exe=$1 hold=$2 prefix=$3
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
wineserver -p >/dev/null 2>&1
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
command -v makensis >/dev/null || { echo "FAIL: makensis is not installed (run tests/install_deps.sh)"; exit 1; }
unchanged() { cmp -s "$orig" "$etc/services" && echo unchanged || echo changed; }

# --- As an installer runs it: NSIS's ExecWait takes the exit code, and the
# installation fails when the entry could not be made.
# As doc/installers.md builds it, from the source's root, but into the
# test's own prefix: a user's build-win32/kassa-1.0-win32.exe stays as it is.
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath --relative-to="$src" "$(dirname "$exe")")
(cd "$src" && makensis -V2 -DTARNIVO_EXE="$PWD/$build/Tarnivo.exe" -DOUTFILE="$prefix/drive_c/kassa-1.0-win32.exe" \
  examples/installer/tarnivo-example.nsi) >"$work/makensis" 2>&1
check "installer: built" 0 "$?"
# The same with a step after Tarnivo's that fails.
(cd "$src" && makensis -V2 -DTARNIVO_EXE="$PWD/$build/Tarnivo.exe" -DOUTFILE="$prefix/drive_c/kassa-failing.exe" \
  -DFAIL_AFTER_TARNIVO examples/installer/tarnivo-example.nsi) >"$work/makensis" 2>&1
check "installer failing later: built" 0 "$?"
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnivo'
event_source() { wine reg query "$source_key" 2>/dev/null | tr -d '\r' | awk 'NF >= 3 { $1 = $1; print }'; }
# Where the installer puts it: Program Files (x86) on a 64-bit prefix.
installed_dir=$prefix/drive_c/Program\ Files\ \(x86\)/Kassa
[ -d "$(dirname "$installed_dir")" ] || installed_dir=$prefix/drive_c/Program\ Files/Kassa
programs=$(dirname "$installed_dir")
# In place (_?=, unquoted, last), so that the uninstaller is waited for.
dir_w=$(winepath -w "$installed_dir")
printf '"%s\\uninstall.exe" /S _?=%s\r\necho status %%ERRORLEVEL%% >C:\\status.txt\r\n' "$dir_w" "$dir_w" \
  > "$prefix/drive_c/uninstall.bat"
uninstall() {
  wine cmd /c 'C:\uninstall.bat' >/dev/null 2>&1
  return "$(batch_status)"
}

case_install_and_uninstall() {
  reset_services
  wine 'C:\kassa-1.0-win32.exe' /S
  check "installer: status" 0 "$?"
  check "installer: entry made" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"
  check "installer: Tarnivo installed" yes "$([ -f "$installed_dir/Tarnivo.exe" ] && echo yes)"
  check "installer: Tarnivo's event source registered, with the installed program" \
    "$(printf 'EventMessageFile REG_EXPAND_SZ %s\\Tarnivo.exe\nTypesSupported REG_DWORD 0x7' "$dir_w")" \
    "$(event_source)"
  uninstall
  check "uninstaller: status" 0 "$?"
  check "uninstaller: the file as before the installation" unchanged "$(unchanged)"
  check "uninstaller: Tarnivo removed" no "$([ -f "$installed_dir/Tarnivo.exe" ] && echo yes || echo no)"
  check "uninstaller: the event source gone" 1 "$(wine reg query "$source_key" >/dev/null 2>&1; echo "$?")"
}

case_uninstall_held() {
  reset_services
  wine 'C:\kassa-1.0-win32.exe' /S
  held 20
  uninstall
  status=$?
  kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
  check "uninstaller, file held longer than the wait: says so" 2 "$status"
  check "uninstaller, file held longer than the wait: the entry stays" "Kassa 4711/TCP" \
    "$(tail -n 1 "$etc/services" | tr -d '\r')"
  check "uninstaller, file held longer than the wait: Tarnivo removed all the same" no \
    "$([ -f "$installed_dir/Tarnivo.exe" ] && echo yes || echo no)"
}

# A later step fails: the services file byte for byte as it was, and
# nothing of the installation left.
case_later_step_fails() {
  for line in '' 'kassa 5000/tcp # alt\r\n'; do
    reset_services
    # A machine it was never installed on: an uninstaller run in place
    # leaves itself.
    rm -rf "$installed_dir"
    [ -z "$line" ] || printf "$line" >> "$etc/services"
    cp "$etc/services" "$work/before"
    wine 'C:\kassa-failing.exe' /S
    check "installer failing later, [$line] before: failed" 2 "$?"
    check "installer failing later, [$line] before: the file byte for byte" same \
      "$(cmp -s "$work/before" "$etc/services" && echo same)"
    check "installer failing later, [$line] before: nothing of it left" "no 1 " \
      "$([ -e "$installed_dir" ] && echo yes || echo no) $(wine reg query "$source_key" >/dev/null 2>&1; echo "$?") $(ls "$programs" | grep -i kept)"
  done
}

# The port at deployment.
case_port_at_deployment() {
  reset_services
  wine 'C:\kassa-1.0-win32.exe' /S /PORT=4712
  check "installer /PORT=4712: status, the entry, nothing kept" "0 Kassa 4712/TCP " \
    "$? $(tail -n 1 "$etc/services" | tr -d '\r') $(ls "$programs" | grep -i kept)"
  # Run again without /PORT (a repair): the port last given, back after a
  # hand edit.
  sed -i 's/^Kassa 4712\/TCP/Kassa 9999\/TCP/' "$etc/services"
  wine 'C:\kassa-1.0-win32.exe' /S
  check "installer again, no /PORT: the port last given" "0 Kassa 4712/TCP" "$? $(tail -n 1 "$etc/services" | tr -d '\r')"
  uninstall
  check "uninstalled: no port remembered" no "$(wine reg query 'HKLM\Software\Kassa' >/dev/null 2>&1 && echo yes || echo no)"
  # As cmd passes it on, quotes and all: the port it names, or a failure;
  # never the default, never a change.
  for c in '/port=4713|0|Kassa 4713/TCP' '"/PORT=4714"|0|Kassa 4714/TCP' '"/PORT=47 15"|2|' '/PORT=|2|' \
           '/PORT=47#1|2|' '"/PORT=4/7"|2|'; do
    IFS='|' read -r option status entry <<<"$c"
    reset_services
    WINEDEBUG=-all,fixme+advapi wine 'C:\kassa-1.0-win32.exe' /S "$option" 2>"$work/err"
    check "installer $option: status, the entry" "$status ${entry:-unchanged}" \
      "$? $([ -n "$entry" ] && tail -n 1 "$etc/services" | tr -d '\r' || unchanged)"
    # Refused by the installer itself, before Tarnivo.exe ran: no usage
    # box (here, its event) from Tarnivo.
    [ "$status" = 0 ] || check "installer $option: Tarnivo.exe never ran with it" no \
      "$(grep -aq 'ReportEventA' "$work/err" && echo yes || echo no)"
    check "installer $option: nothing kept, no Tarnivo.exe left where it failed" ":$([ "$status" = 0 ] && echo yes || echo no)" \
      "$(ls "$programs" | grep -i kept):$([ -e "$installed_dir/Tarnivo.exe" ] && echo yes || echo no)"
    [ "$status" != 0 ] || uninstall
  done
}

# Only in Program Files: an installation folder elsewhere (/D=C:\Kassa,
# or one that leads out of it) is refused before anything changes, as
# the elevated steps run the Tarnivo.exe installed there.
case_install_dir() {
  # Through cmd, which passes /D= on as NSIS wants it: last, unquoted.
  for dir in 'C:\Kassa' 'C:\Program Files (x86)\..\Kassa' 'C:\Program Files (x86)\.\Kassa'; do
    reset_services
    wine cmd /c "C:\\kassa-1.0-win32.exe /S /D=$dir"
    check "installer /D=$dir: refused, the file as it was" "2 unchanged" "$? $(unchanged)"
    check "installer /D=$dir: nothing installed" "no no" \
      "$([ -e "$prefix/drive_c/Kassa" ] && echo yes || echo no) $([ -e "$installed_dir/Tarnivo.exe" ] && echo yes || echo no)"
  done
  reset_services
  wine cmd /c 'C:\kassa-1.0-win32.exe /S /D=C:\Program Files (x86)\Kassa Elsewhere'
  check "installer /D= in Program Files: installed there" "0 Kassa 4711/TCP yes" \
    "$? $(tail -n 1 "$etc/services" | tr -d '\r') $([ -e "$programs/Kassa Elsewhere/Tarnivo.exe" ] && echo yes || echo no)"
  # Its uninstaller in place (_?=), waited for, from a batch file as
  # uninstall does.
  local elsewhere='C:\Program Files (x86)\Kassa Elsewhere'
  printf '"%s\\uninstall.exe" /S _?=%s\r\n' "$elsewhere" "$elsewhere" > "$prefix/drive_c/elsewhere.bat"
  wine cmd /c 'C:\elsewhere.bat' >/dev/null 2>&1
  rm -f "$programs/Kassa Elsewhere/uninstall.exe"
  rmdir "$programs/Kassa Elsewhere" 2>/dev/null
  check "installer /D= in Program Files: uninstalled" "no unchanged" \
    "$([ -e "$programs/Kassa Elsewhere" ] && echo yes || echo no) $(unchanged)"
  reset_services
}

# A failure told at once reaches the installer as well: no need to wait
# out the bound again, as the uninstaller did.
case_read_only() {
  reset_services
  wine cmd /c 'attrib +r C:\windows\system32\drivers\etc\services' >/dev/null
  wine 'C:\kassa-1.0-win32.exe' /S
  status=$?
  wine cmd /c 'attrib -r C:\windows\system32\drivers\etc\services' >/dev/null
  check "installer, read-only file: installation failed" 2 "$status"
  check "installer, read-only file: untouched" unchanged "$(unchanged)"
}

run_cases

finish nsis
