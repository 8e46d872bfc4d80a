#!/usr/bin/env bash
# What the engines that manage many machines run, as the examples give
# them: the VBScript detection and compliance scripts under Wine's cscript
# on Tarnivo.exe, by both script hosts, and the Ansible playbook with the
# native build on the same Wine prefix.
# win32_fleets.sh TARNIVO_EXE PREFIX_DIR NATIVE_TARNIVO
set -u
exe=$1 prefix=$2 native=${3:-}
examples=$(cd "$(dirname "$0")/../examples" && pwd)
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
cp "$exe" "$prefix/drive_c/Tarnivo.exe"
cp "$examples/detection/detect-kassa.vbs" "$examples/compliance/kassa-port.vbs" "$prefix/drive_c/"

case_no_temporary_folder() {
  # --- No example that runs as SYSTEM or elevated goes through a folder that
  # users may write: the system's or the user's temporary folder. Read in
  # the scripts' text (comments aside), as the PowerShell ones and the
  # Windows playbook cannot run here; the VBScript is also run against a
  # planter below.
  temp_folder='GetTempFileName|GetTempPath|GetSpecialFolder\(2\)|\$env:(TEMP|TMP)\b|%(TEMP|TMP)%|\$TEMP\b|\$PLUGINSDIR|Windows\\+Temp'
  for script in "$examples"/*/*.ps1 "$examples"/*/*.vbs "$examples"/*/*.nsi "$examples"/*/*.wxs \
                "$examples"/ansible/kassa-port-windows.yml; do
    check "${script#"$examples"/}: no temporary folder" "" \
      "$(grep -vE "^[[:space:]]*(#|'|;|<!--)" "$script" | grep -niE "$temp_folder")"
done
check "the temporary-folder pattern finds the old DSC script's" yes \
  "$(grep -qiE "$temp_folder" <<<'$lines = [System.IO.Path]::GetTempFileName()' && echo yes)"
}

case_detection() {
  # --- Configuration Manager's detection: a line and 0 when detected, 0 and
  # nothing when not, a failure otherwise.
  detect() {
    wine cscript //nologo 'C:\detect-kassa.vbs' 'C:\Tarnivo.exe' >"$work/out" 2>/dev/null
    status=$?
    out=$(tr -d '\r' < "$work/out")
  }
  reset_services
  detect
  check "detection, no entry: not detected" "0:" "$status:$out"
  wine "$exe" Kassa 4711
  detect
  check "detection, entry in place: detected" "0:Kassa 4711/TCP is in place" "$status:$out"
  wine "$exe" Kassa 4712
  detect
  check "detection, another port: not detected" "0:" "$status:$out"
  rm -f "$etc/services"
  detect
  check "detection, no services file: a discovery failure" "1:" "$status:$out"
  check "detection, no services file: nothing created" "" "$(ls "$etc" | grep -i services)"
}

case_compliance() {
  # --- Configuration Manager's compliance setting: the port that stands,
  # for a rule to compare; nothing where Kassa has no TCP line.
  discover() {
    wine cscript //nologo 'C:\kassa-port.vbs' "$@" >"$work/out" 2>/dev/null
    status=$?
    out=$(tr -d '\r' < "$work/out")
  }
  reset_services
  discover 'C:\Tarnivo.exe'
  check "compliance, no entry: no value" "0:" "$status:$out"
  wine "$exe" Kassa 4711
  discover 'C:\Tarnivo.exe'
  check "compliance, entry in place: its port" "0:4711" "$status:$out"
  printf 'echo 7/tcp\r\nkassa 5000/udp\r\n\tKASSA   4712/tcp  # by hand\r\n' > "$etc/services"
  discover 'C:\Tarnivo.exe'
  check "compliance, lines written by hand: the TCP line's port" "0:4712" "$status:$out"
  rm -f "$etc/services"
  discover 'C:\Tarnivo.exe'
  check "compliance, no services file: a discovery failure" "1:" "$status:$out"
}

case_planter() {
  # A user who may create files in the temporary folders (as anyone may in
  # C:\Windows\Temp) puts a file of their own under every new name there:
  # the script reads only what Tarnivo wrote. The same script with its
  # output in the temporary folder is fooled, which shows the planter acts.
  reset_services
  wine "$exe" Kassa 4711
  temps=("$prefix/drive_c/windows/temp" "$prefix"/drive_c/users/*/Temp)
  # The planter holds others' opens, which only root may (fanotify).
  if [ "$(id -u)" -ne 0 ]; then
    skip_part "the planter in the temporary folders: needs root"
  else
    sed 's|^  output = folder & |  output = fso.GetSpecialFolder(2) \& "\\" \& |' \
      "$examples/compliance/kassa-port.vbs" > "$prefix/drive_c/kassa-port-in-temp.vbs"
    check "compliance: the variant with its output in the temporary folder differs" yes \
      "$(cmp -s "$examples/compliance/kassa-port.vbs" "$prefix/drive_c/kassa-port-in-temp.vbs" || echo yes)"
    for script in kassa-port kassa-port-in-temp; do
      rm -f "$work/stop" "$work/stop.ready"
      python3 "$(dirname "$0")/helpers/planter.py" $'Kassa 9999/TCP\r\n' "$work/stop" "${temps[@]}" &
      planter=$!
      # The script starts once every open in the folders waits for the planter.
      until_ready "$planter" -e "$work/stop.ready"
      check "compliance: the planter watches the temporary folders" yes "$([ -e "$work/stop.ready" ] && echo yes)"
      wine cscript //nologo "C:\\$script.vbs" 'C:\Tarnivo.exe' >"$work/out" 2>/dev/null
      status=$?
      out=$(tr -d '\r' < "$work/out")
      touch "$work/stop"
      wait "$planter"
      case $script in
        kassa-port) check "compliance, a user planting files in the temporary folders: the port that stands" \
          "0:4711" "$status:$out" ;;
        *) check "compliance, output in the temporary folder: the planted port is read" "0:9999" "$status:$out" ;;
      esac
    done
    check "compliance: nothing of the script's left beside Tarnivo.exe" "" \
      "$(ls "$prefix/drive_c" | grep -i '^kassa-port\.rad')"
  fi
}

case_program_files() {
  # --- Where the package installs it, as each script host finds it. The
  # 64-bit host, which Configuration Manager runs by default, has
  # C:\Program Files as %ProgramFiles%: Wine's wine64 gives it that too.
  wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
  installed="$prefix/drive_c/Program Files (x86)/Kassa"
  mkdir -p "$installed"
  cp "$exe" "$installed/Tarnivo.exe"
  printf 'Set s = CreateObject("WScript.Shell")\r\nWScript.Echo s.ExpandEnvironmentStrings("%%ProgramFiles%%")\r\n' \
    > "$prefix/drive_c/programs.vbs"
  check "the 64-bit script host's %ProgramFiles%" 'C:\Program Files' \
    "$(waited "$wine64" 'C:\windows\system32\cscript.exe' //nologo 'C:\programs.vbs' 2>/dev/null | tr -d '\r')"
  reset_services
  wine "$exe" Kassa 4711
  for host in 'C:\windows\system32\cscript.exe' 'C:\windows\syswow64\cscript.exe'; do
    if [ "$host" = 'C:\windows\system32\cscript.exe' ]; then run_host=("$wine64" "$host"); else run_host=(wine "$host"); fi
    out=$(waited "${run_host[@]}" //nologo 'C:\detect-kassa.vbs' 2>/dev/null | tr -d '\r')
    check "detection by $host, installed in Program Files (x86): detected" "Kassa 4711/TCP is in place" "$out"
    # With its exit code, and what Tarnivo told the event log, for a run
    # that answers otherwise.
    out=$(WINEDEBUG=-all,err+eventlog waited "${run_host[@]}" //nologo 'C:\kassa-port.vbs' 2>"$work/err"; echo ":$?")
    check "compliance by $host, installed in Program Files (x86): its port" "4711:0" "$(tr -d '\r\n' <<<"$out")"
    [ "$(tr -d '\r\n' <<<"$out")" = "4711:0" ] || sed 's/^/  its standard error: /' "$work/err"
  done
}

case_ansible() {
  # --- Ansible: the first run changes, the second finds it in place, and
  # --check on a fresh prefix reports the change and writes nothing.
  command -v ansible-playbook >/dev/null || { check "ansible-playbook is installed (run tests/install_deps.sh)" yes no; }
  [ -n "$native" ] || skip_part "the parts with the native build: configure with -DTARNIVO_NATIVE=<a native tarnivo>"
  if command -v ansible-playbook >/dev/null && [ -n "$native" ]; then
    export ANSIBLE_LOCAL_TEMP=$work/ansible ANSIBLE_REMOTE_TEMP=$work/ansible ANSIBLE_NOCOLOR=1 \
      ANSIBLE_HOME=$work/ansible-home ANSIBLE_STDOUT_CALLBACK=default
    play() {  # play [OPTIONS]: the playbook on the prefix; sets recap and status
      env -u TARNIVO_SYSTEM_DIR ansible-playbook -i localhost, -c local "$@" \
        -e tarnivo="$native" -e wineprefix="$prefix" "$examples/ansible/kassa-port-wine.yml" >"$work/play" 2>&1
      status=$?
      recap=$(grep -o 'ok=[0-9]* *changed=[0-9]* *unreachable=[0-9]* *failed=[0-9]*' "$work/play" | tr -s ' ')
    }
    # What the play showed of Kassa's entry.
    shown() { grep -A3 'Show Kassa' "$work/play" | grep -o '"msg": ".*"'; }
    reset_services
    snapshot=$(od -c "$etc/services"; stat -c '%y %i' "$etc/services")
    play --check
    check "ansible --check on a fresh prefix: reports a change" "0 ok=4 changed=1 unreachable=0 failed=0" \
      "$status $recap"
    check "ansible --check: the file byte for byte, not written" "$snapshot" \
      "$(od -c "$etc/services"; stat -c '%y %i' "$etc/services")"
    play
    check "ansible, first run: changed" "0 ok=4 changed=1 unreachable=0 failed=0" "$status $recap"
    check "ansible, first run: shows the entry that stands" '"msg": "Kassa 4711/TCP"' "$(shown)"
    check "ansible, first run: the entry made" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"
    play
    check "ansible, second run: ok" "0 ok=3 changed=0 unreachable=0 failed=0" "$status $recap"
    play --check
    check "ansible --check once in place: ok" "0 ok=3 changed=0 unreachable=0 failed=0" "$status $recap"
    check "ansible --check once in place: shows the entry" '"msg": "Kassa 4711/TCP"' "$(shown)"
    # --diff: the service's lines before and after, the change told once.
    reset_services
    printf 'kassa 5000/tcp # alt\r\n' >>"$etc/services"
    play --diff
    check "ansible --diff: changed, once" "0 ok=9 changed=1 unreachable=0 failed=0" "$status $recap"
    check "ansible --diff: the lines before and after" "-kassa 5000/tcp # alt +Kassa 4711/TCP" \
      "$(grep -E '^[-+][^-+]' "$work/play" | tr -d '\r' | tr '\n' ' ' | sed 's/ $//')"
    check "ansible --diff: the entry made" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"
    play --diff
    check "ansible --diff once in place: ok, no diff" "0 ok=3 changed=0 unreachable=0 failed=0 " \
      "$status $recap $(grep -E '^[-+][^-+]' "$work/play")"
    rm -f "$etc/services"
    play
    check "ansible, no services file: fails" "2 ok=0 changed=0 unreachable=0 failed=1" "$status $recap"
    [ "$failures" -eq 0 ] || cat "$work/play"
  fi
}

run_cases
finish fleets
