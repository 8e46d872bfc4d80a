#!/usr/bin/env bash
# Tarnivo.exe end to end under Wine, in a prefix of its own in the build tree:
# win32_end_to_end.sh TARNIVO_EXE HOLD_FILE_EXE SERVENT_EXE PREFIX_DIR [NATIVE_TARNIVO]
set -u
# As root, in a mount namespace of its own: the memory file system that
# holds the long line goes with the suite's last process, however it ends.
if [ "$(id -u)" -eq 0 ] && [ -z "${TARNIVO_OWN_MOUNTS:-}" ] && command -v unshare >/dev/null; then
  TARNIVO_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
exe=$1 hold=$2 servent=$3 prefix=$4 native=${5:-}
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# One server for the whole test, so that runs started together all start.
wineserver -p >/dev/null 2>&1
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
cp "$exe" "$prefix/drive_c/Tarnivo.exe"

unchanged() { cmp -s "$orig" "$etc/services" && echo unchanged || echo changed; }
snapshot() { od -An -c "$etc/services"; stat -c '%y %z %i' "$etc/services"; ls -a --full-time "$etc"; }
resolve() { wine "$servent" "$1" | tr -d '\r'; }
attributes() { wine cmd /c 'attrib C:\windows\system32\drivers\etc\services' | tr -d '\r' | sed 's/ *[A-Z]:.*//' | tr -d ' '; }

case_update() {
  reset_services
  wine "$exe" Kassa 4711
  check "update: status" 0 "$?"
  expected=$(cat "$orig"; printf 'Kassa 4711/TCP\r\n')
  check "update: entry appended with CR LF" "$expected" "$(cat "$etc/services")"
  check "update: one services file, its case kept, nothing beside" "services " "$(services_files "$etc")"

  wine "$exe" kassa 4712
  check "second update: status" 0 "$?"
  expected=$(cat "$orig"; printf 'kassa 4712/TCP\r\n')
  check "second update: replaced in place" "$expected" "$(cat "$etc/services")"
}

case_usage() {

  for args in "${wrong_command_lines[@]}" "${wrong_kept_paths[@]}"; do
    reset_services
    set -f
    # shellcheck disable=SC2086
    WINEDEBUG=+relay wine "$exe" $args 2>"$work/relay"
    status=$?
    set +f
    check "[$args]: status" 2 "$status"
    check "[$args]: usage box" \
      "Call user32.MessageBoxA(00000000,@ \"$usage_text\",@ \"Tarnivo\",00000000)" \
      "$(grep -a 'Call user32.MessageBoxA' "$work/relay" | sed -E 's/^[0-9a-f]+://; s/[0-9a-f]{8} "/@ "/g; s/\) ret=.*/)/')"
    check "[$args]: untouched" unchanged "$(unchanged)"
  done
  check "Windows' own error boxes are off" yes \
    "$(grep -aq 'Call KERNEL32.SetErrorMode(00008003)' "$work/relay" && echo yes)"
  # Without a display the box cannot be shown: standard error has it
  # (the refused ports below show it too).
  for c in "${mistyped_switches[@]}" "/keep C:\\kassa.kept /remvoe Kassa|/remvoe"; do
    reset_services
    set -f
    # shellcheck disable=SC2086
    wine "$exe" ${c%|*} 2>"$work/err"
    status=$?
    set +f
    check "[${c%|*}]: the switch named, then the usage" \
      "2:$(printf 'Tarnivo: unknown switch %s\nTarnivo: %s' "${c#*|}" "$usage_text")" "$status:$(tr -d '\r' < "$work/err")"
    check "[${c%|*}]: untouched, nothing kept" "unchanged:no" \
      "$(unchanged):$([ -e "$prefix/drive_c/kassa.kept" ] && echo yes || echo no)"
  done

  reset_services
  wine "$exe" "Kassa Neu" "47 11" 2>/dev/null
  check "name with a blank: refused" 2 "$?"
  for port in "${refused_ports[@]}"; do
    reset_services
    wine "$exe" Kassa "$port" 2>"$work/err"
    check "port [$port]: refused, the usage on standard error" "2:Tarnivo: $usage_text" "$?:$(tr -d '\r' < "$work/err")"
    check "port [$port]: untouched" unchanged "$(unchanged)"
  done
}

# --- Where Windows' own lookups read another folder's services file
# (Tcpip's DataBasePath), every form that reads this one says so first,
# and still edits this one.
case_database_path() {
  local key='HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters' warning
  warning='Tarnivo: warning: C:\windows\system32\drivers\etc\services: the system'"'"'s own lookups read the services file in C:\windows\etc2 instead'
  wine reg add "$key" /v DataBasePath /t REG_EXPAND_SZ /d '%SystemRoot%\etc2\' /f >/dev/null
  for args in "Kassa 4711" "/check Kassa 4711" "/query Kassa" "/remove Kassa"; do
    reset_services
    # shellcheck disable=SC2086
    wine "$exe" $args >/dev/null 2>"$work/err"
    check "another database folder, [$args]: named, the form done" "$warning" "$(tr -d '\r' < "$work/err")"
  done
  reset_services
  wine "$exe" Kassa 4711 2>/dev/null
  check "another database folder: this file still edited" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"
  # Windows' own spelling of its own folder, in another case: nothing said.
  wine reg add "$key" /v DataBasePath /t REG_EXPAND_SZ /d '%SystemRoot%\System32\Drivers\Etc' /f >/dev/null
  wine "$exe" /check Kassa 4711 2>"$work/err"
  check "the system's own folder: nothing said" "0:" "$?:$(cat "$work/err")"
  wine reg add "$key" /v DataBasePath /t REG_SZ /d 'C:\windows\system32\drivers\etc' /f >/dev/null
  reset_services
}

# --- What was asked for, where the caller gave a standard output.
case_help() {
  for help in --help /?; do
    wine "$exe" "$help" >"$work/out" 2>"$work/err"
    check "$help: status, nothing on standard error" "0:" "$?:$(cat "$work/err")"
    check "$help: the usage, CR LF" "$(printf 'Usage: Tarnivo.exe <ServiceName> <Portnummer>\r')" "$(head -n 1 "$work/out")"
    check "$help: every form" 10 "$(grep -c 'Tarnivo.exe ' "$work/out")"
    check "$help: the file it edits" '  C:\windows\system32\drivers\etc\services' "$(tail -n 1 "$work/out" | tr -d '\r')"
  done
  wine "$exe" --version >"$work/out"
  status=$?
  check "--version" "$(printf '0 Tarnivo.exe %s\r' "${TARNIVO_VERSION:?the build gives it}")" "$status $(cat "$work/out")"
}

# --- The check: its status says whether the same run would change the
# file, which it leaves as it is, times included; the run then agrees.
case_check() {
  for c in "${check_cases[@]}"; do
    IFS='|' read -r expected args content <<<"$c"
    reset_services
    printf "$content" > "$etc/services"
    before=$(snapshot)
    # shellcheck disable=SC2086
    wine "$exe" /check $args 2>"$work/err"
    check "/check $args on [$content]: status, nothing said" "$expected:" "$?:$(cat "$work/err")"
    check "/check $args on [$content]: nothing changed" "$before" "$(snapshot)"
    # shellcheck disable=SC2086
    wine "$exe" $args
    check "then $args on [$content]: the file changed exactly where the check said" "$expected" \
      "$([ "$before" = "$(snapshot)" ] && echo 0 || echo 4)"
  done
  reset_services
  wine "$exe" --CHECK Kassa 4711
  check "--CHECK: a run would append the entry" 4 "$?"
  wine cmd /c 'attrib +r C:\windows\system32\drivers\etc\services' >/dev/null
  wine "$exe" /check /remove Kassa
  check "check, read-only file: looked at all the same" 0 "$?"
  wine cmd /c 'attrib -r C:\windows\system32\drivers\etc\services' >/dev/null
  hold services 20 write
  reference=$(time_ms wine "$exe" --version)
  start=$(date +%s%N)
  wine "$exe" /check /remove Kassa 2>"$work/err"
  status=$?
  took=$(elapsed_ms "$start")
  kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
  check "check, file held by another writer: answered, not waited for" "0: yes" \
    "$status:$(cat "$work/err") $(not_waited "$took" "$reference")"
  rm -f "$etc/services"
  WINEDEBUG=err+eventlog wine "$exe" /check Kassa 4711 2>"$work/err"
  check "check, missing file: cannot tell" 1 "$?"
  check "check, missing file: the reason on standard error" \
    "$(printf 'Tarnivo: C:\\windows\\system32\\drivers\\etc\\Services: File not found\r')" "$(grep -av '^[0-9a-f]*:\(fixme\|err\):' "$work/err")"
  check "check, missing file: an error event" yes "$(grep -aq 'err:eventlog:ReportEvent.*File not found' "$work/err" && echo yes)"
  check "check, missing file: nothing created" "" "$(services_files "$etc")"
}

# --- The query: the service's lines on standard output as they stand,
# each with CR LF; nothing changes; a writer's hold keeps it from nothing.
case_query() {
  reset_services
  printf 'echo 7/tcp\r\nkassa 5000/tcp # alt\r\n# kassa\r\n  KASSA\r\nftp 21/tcp\nKassa 1/udp' > "$etc/services"
  before=$(snapshot)
  for switch in /query /QUERY --query; do
    wine "$exe" "$switch" Kassa >"$work/out" 2>"$work/err"
    check "$switch: status, nothing on standard error" "0:" "$?:$(cat "$work/err")"
    check "$switch: the lines as they stand, with CR LF" \
      "$(printf 'kassa 5000/tcp # alt\r\n  KASSA\r\nKassa 1/udp\r\n' | od -c)" "$(od -c < "$work/out")"
    check "$switch: nothing changed" "$before" "$(snapshot)"
  done
  wine "$exe" /query kassandra >"$work/out" 2>"$work/err"
  check "query, no line of the service: status, nothing printed" "4::" "$?:$(cat "$work/err"):$(cat "$work/out")"
  hold services 20 write
  reference=$(time_ms wine "$exe" --version)
  start=$(date +%s%N)
  wine "$exe" /query Kassa >"$work/out" 2>"$work/err"
  status=$?
  took=$(elapsed_ms "$start")
  kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
  check "query, file held by another writer: answered, not waited for" "0: 3 yes" \
    "$status:$(cat "$work/err") $(wc -l < "$work/out") $(not_waited "$took" "$reference")"
  rm -f "$etc/services"
  wine "$exe" /query Kassa >"$work/out" 2>"$work/err"
  status=$?
  check "query, missing file: cannot tell, and why, nothing printed" \
    "1:$(printf 'Tarnivo: C:\\windows\\system32\\drivers\\etc\\Services: File not found\r'):" \
    "$status:$(cat "$work/err"):$(cat "$work/out")"
  check "query, missing file: nothing created" "" "$(services_files "$etc")"
}

# --- Kept and put back, as an installer's rollback does: the file as it
# was, the kept file gone; a link planted at the kept file's name is never
# written or read through.
case_keep() {
  mkdir -p "$prefix/drive_c/kept"
  for change in "Kassa 4711" "/remove Kassa"; do
    reset_services
    printf 'echo 7/tcp\r\nkassa 5000/tcp # alt\r\nftp 21/tcp\r\n  KASSA\r\n' > "$etc/services"
    before=$(od -c "$etc/services")
    # shellcheck disable=SC2086
    wine "$exe" /keep 'C:\kept\kassa.kept' $change 2>"$work/err"
    check "/keep, then $change: status, nothing said, the lines kept" "0::yes" \
      "$?:$(cat "$work/err"):$([ -s "$prefix/drive_c/kept/kassa.kept" ] && echo yes)"
    wine "$exe" /RESTORE 'C:\kept\kassa.kept' Kassa 2>"$work/err"
    check "then /restore: status, nothing said" "0:" "$?:$(cat "$work/err")"
    check "then /restore: the file as it was" "$before" "$(od -c "$etc/services")"
    check "then /restore: the kept file gone, nothing beside the services file" ":services " \
      "$(ls -A "$prefix/drive_c/kept"):$(services_files "$etc")"
  done
  echo 'not to be written over' > "$work/target"
  ln -s "$work/target" "$prefix/drive_c/kept/kassa.kept"
  reset_services
  wine "$exe" /keep 'C:\kept\kassa.kept' Kassa 4711 2>"$work/err"
  check "/keep onto a link: refused, untouched, nothing written through it" "1:unchanged:not to be written over" \
    "$?:$(unchanged):$(cat "$work/target")"
  wine "$exe" /restore 'C:\kept\kassa.kept' Kassa 2>"$work/err"
  check "/restore from a link: refused, untouched" "1:unchanged" "$?:$(unchanged)"
  rm -f "$prefix/drive_c/kept/kassa.kept"
  # A folder that anyone may write (Wine gives Everyone writing for a mode
  # of 0777), and a folder on the way that is a link to another: refused
  # with the reason, nothing made, read or removed.
  chmod 777 "$prefix/drive_c/kept"
  reset_services
  wine "$exe" /keep 'C:\kept\kassa.kept' Kassa 4711 2>"$work/err"
  check "/keep in a folder anyone may write: refused with its reason, untouched, nothing made" \
    '1:Tarnivo: C:\kept\kassa.kept: in a folder that others may change: C:\kept is writable by other users:unchanged:' \
    "$?:$(tr -d '\r' <"$work/err"):$(unchanged):$(ls -A "$prefix/drive_c/kept")"
  chmod 755 "$prefix/drive_c/kept"
  mkdir -p "$prefix/drive_c/elsewhere"
  ln -s "$prefix/drive_c/elsewhere" "$prefix/drive_c/kept/link"
  wine "$exe" /keep 'C:\kept\link\kassa.kept' Kassa 4711 2>"$work/err"
  check "/keep through a linked folder: refused, untouched, nothing made there" \
    '1:Tarnivo: C:\kept\link\kassa.kept: reached elsewhere than its path says, through a link on its way: \\?\C:\elsewhere:unchanged:' \
    "$?:$(tr -d '\r' <"$work/err"):$(unchanged):$(ls -A "$prefix/drive_c/elsewhere")"
  wine "$exe" /keep 'C:\elsewhere\kassa.kept' Kassa 4711 2>/dev/null
  wine "$exe" /discard 'C:\kept\link\kassa.kept' Kassa 2>"$work/err"
  check "/discard through a linked folder: refused, another's kept file left" "1:yes" \
    "$?:$([ -f "$prefix/drive_c/elsewhere/kassa.kept" ] && echo yes)"
  wine "$exe" /restore 'C:\elsewhere\kassa.kept' Kassa 2>/dev/null
  rm -rf "$prefix/drive_c/kept/link" "$prefix/drive_c/elsewhere"

  # The folder of C:\kassa.kept is the drive's root, C:\, not the current
  # folder of the drive that C: alone names.
  chmod 777 "$prefix/drive_c"
  reset_services
  (cd "$prefix/drive_c/windows" && wine "$exe" /keep 'C:\kassa.kept' Kassa 4711 2>"$work/err")
  check "/keep at a drive's root that anyone may write, from another folder: refused, the root named" \
    '1:Tarnivo: C:\kassa.kept: in a folder that others may change: C:\ is writable by other users:unchanged:' \
    "$?:$(tr -d '\r' <"$work/err"):$(unchanged):$(ls "$prefix/drive_c" | grep -i kassa.kept)"
  chmod 755 "$prefix/drive_c"

  # While a restore has its kept file open, waiting out another program's
  # hold on the temporary file, its folder is held: no other program may
  # rename it.
  reset_services
  wine "$exe" /keep 'C:\kept\kassa.kept' Kassa 4711 2>/dev/null
  cp "$orig" "$etc/Services.tmp"
  hold Services.tmp 4
  wine "$exe" /restore 'C:\kept\kassa.kept' Kassa 2>"$work/err" &
  run=$!
  sleep 1
  wine cmd /c 'ren C:\kept kept2' >/dev/null 2>&1
  check "while a restore holds its kept file's folder: another program cannot rename it" "kept" \
    "$(ls "$prefix/drive_c" | grep -x 'kept2*')"
  wait "$run"
  check "then the restore gets through" "0::unchanged" "$?:$(cat "$work/err"):$(unchanged)"
  wait "$holder"
  rm -rf "$prefix/drive_c/kept2"
}

# --- The removal: what an update put in goes again, and the resolver of
# Windows programs no longer finds it.
case_removal() {
  reset_services
  wine "$exe" Kassa 4711
  check "resolved after the update" 4711 "$(resolve Kassa)"
  for switch in /remove /REMOVE --remove; do
    wine "$exe" Kassa 4711
    wine "$exe" "$switch" kassa 2>"$work/err"
    check "$switch: status, nothing said" "0:" "$?:$(cat "$work/err")"
    check "$switch: the file as it was before the update" unchanged "$(unchanged)"
    check "$switch: one services file, nothing beside" "services " "$(services_files "$etc")"
  done
  check "not resolved after the removal" "" "$(resolve Kassa)"
  check "other services still resolved" 21 "$(resolve ftp)"
  removal_cases=(
    # before | after, printf's escapes
    'echo 7/tcp\r\nkassa 5000/tcp # alt\r\n# kassa\r\nfoo 1/tcp kassa\r\n|echo 7/tcp\r\n# kassa\r\nfoo 1/tcp kassa\r\n'
    'a\nKASSA\t1/udp\nkassa\nb|a\r\nb\r\n'
    'a\r\n\f kassa 1/tcp|a\r\n'
    'a\nkassandra 1/tcp\nb|a\nkassandra 1/tcp\nb'
  )
  for c in "${removal_cases[@]}"; do
    reset_services
    printf "${c%%|*}" > "$etc/services"
    wine "$exe" /remove Kassa
    check "remove from [${c%%|*}]: status" 0 "$?"
    check "remove from [${c%%|*}]: the rest" "$(printf "${c#*|}" | od -c)" "$(od -c < "$etc/services")"
  done
  reset_services
  rm -f "$etc/services"
  wine "$exe" /remove Kassa 2>"$work/err"
  status=$?
  check "remove, missing file: status and reason" \
    "$(printf '1 Tarnivo: C:\\windows\\system32\\drivers\\etc\\Services: File not found\r')" "$status $(cat "$work/err")"
  check "remove, missing file: nothing created" "" "$(services_files "$etc")"
}

# --- Attributes: hidden and system stay; a read-only file is refused and
# nothing is left behind.
case_attributes() {
  reset_services
  wine cmd /c 'attrib +h +s C:\windows\system32\drivers\etc\services' >/dev/null
  before=$(attributes)
  wine "$exe" Kassa 4711
  check "hidden and system file: status" 0 "$?"
  check "hidden and system file: attributes kept" "$before" "$(attributes)"
  check "hidden and system file: nothing beside" "services " "$(services_files "$etc")"

  reset_services
  wine cmd /c 'attrib +r C:\windows\system32\drivers\etc\services' >/dev/null
  # A run that waits for nothing, for how fast Wine starts just now.
  reference=$(time_ms wine "$exe" /check Kassa 4711)
  start=$(date +%s%N)
  wine "$exe" Kassa 4711 2>"$work/err"
  check "read-only file: status" 1 "$?"
  check "read-only file: the native build's reason" "Tarnivo: C:\\windows\\system32\\drivers\\etc\\services: read-only" \
    "$(tr -d '\r' < "$work/err")"
  check "read-only file: fails at once, not waited for" yes \
    "$(not_waited "$(elapsed_ms "$start")" "$reference")"
  check "read-only file: untouched" unchanged "$(unchanged)"
  check "read-only file: nothing left behind" "services " "$(services_files "$etc")"
  wine cmd /c 'attrib -r C:\windows\system32\drivers\etc\services' >/dev/null
}

# --- A directory where the temporary file goes: refused, untouched, said so.
case_temporary_dir() {
  reset_services
  mkdir "$etc/Services.tmp"
  wine "$exe" Kassa 4711 2>"$work/err"
  check "directory at the temporary name: refused" 1 "$?"
  check "directory at the temporary name: said so" yes \
    "$(grep -q 'Services.tmp: exists and is not a regular file' "$work/err" && echo yes)"
  check "directory at the temporary name: untouched" unchanged "$(unchanged)"
  rmdir "$etc/Services.tmp"
}

# --- The reason on standard error where the caller gave one; nothing on
# success.
case_reasons() {
  reset_services
  rm -f "$etc/services"
  reference=$(time_ms wine "$exe" --version)
  start=$(date +%s%N)
  wine "$exe" Kassa 4711 2>"$work/err"
  check "missing file: status" 1 "$?"
  check "missing file: fails at once, not waited for" yes \
    "$(not_waited "$(elapsed_ms "$start")" "$reference")"
  check "missing file: nothing created" "" "$(services_files "$etc")"
  check "missing file: the reason on standard error, one line, CR LF" \
    "$(printf 'Tarnivo: C:\\windows\\system32\\drivers\\etc\\Services: File not found\r')" "$(cat "$work/err")"
  printf 'C:\\Tarnivo.exe Kassa 4711 2>C:\\err.txt\r\necho status %%ERRORLEVEL%% >C:\\status.txt\r\n' > "$prefix/drive_c/run.bat"
  wine cmd /c 'C:\run.bat' >/dev/null 2>&1
  check "through a batch file: status" 1 "$(batch_status)"
  check "through a batch file: the reason in its file" \
    "Tarnivo: C:\\windows\\system32\\drivers\\etc\\Services: File not found" "$(tr -d '\r' < "$prefix/drive_c/err.txt")"
  reset_services
  wine cmd /c 'C:\run.bat' >/dev/null 2>&1
  check "through a batch file, updated: status" 0 "$(batch_status)"
  check "through a batch file, updated: nothing said" "" "$(cat "$prefix/drive_c/err.txt")"
  wine "$exe" Kassa 4711 2>"$work/err"
  check "updated: nothing on standard error" "0:" "$?:$(cat "$work/err")"
  # As README-Windows.txt shows it: start /wait, then %ERRORLEVEL%.
  printf 'start /wait "" C:\\Tarnivo.exe Kassa 4711\r\necho status %%ERRORLEVEL%% >C:\\status.txt\r\n' \
    > "$prefix/drive_c/wait.bat"
  for case in "0 updated" "1 missing file"; do
    reset_services
    [ "${case%% *}" = 0 ] || rm -f "$etc/services"
    wine cmd /c 'C:\wait.bat' >/dev/null 2>&1
    check "start /wait, ${case#* }: status" "${case%% *}" \
      "$(batch_status)"
  done
}

# --- Held by another program: a short hold is waited out, a long one fails
# once the wait is over and changes nothing.
case_held() {
  reset_services
  held_briefly_and_long "$etc/services" held 'Tarnivo: C:\windows\system32\drivers\etc\services: Sharing violation' \
    wine "$exe"
  check "held longer than the wait: nothing left behind" "services " "$(services_files "$etc")"
}

# --- Readers are never refused: while a run waits out another program's
# hold on its temporary file, holding the services file itself, Windows
# programs still resolve names from it and read it whole.
case_readers() {
  reset_services
  cp "$orig" "$etc/Services.tmp"
  hold Services.tmp 4
  wine "$exe" Kassa 4711 2>"$work/err" &
  run=$!
  sleep 1.5
  check "while a run waits, holding the file: it still waits" yes "$(kill -0 "$run" 2>/dev/null && echo yes)"
  check "while a run waits: a name is resolved" 21 "$(resolve ftp)"
  check "while a run waits: the file is read whole" "$(cat "$orig")" \
    "$(wine cmd /c 'type C:\windows\system32\drivers\etc\services' 2>/dev/null)"
  wait "$run"
  check "then the run gets through" "0:" "$?:$(cat "$work/err")"
  wait "$holder"
  check "then the entry is resolved" 4711 "$(resolve Kassa)"
  check "then nothing beside the file" "services " "$(services_files "$etc")"
}

# --- The last temporary file still held by a program that lets it be
# deleted (a scanner's look): deleted, it stays delete-pending under its
# name until the program lets go, and the run waits for that.
case_delete_pending() {
  reset_services
  cp "$orig" "$etc/Services.tmp"
  hold Services.tmp 3 delete
  wine "$exe" Kassa 4711 2>"$work/err"
  check "temporary file delete-pending: waited out, then the run gets through" "0:" "$?:$(cat "$work/err")"
  wait "$holder"
  check "temporary file delete-pending: the entry made" 4711 "$(resolve Kassa)"
  check "temporary file delete-pending: nothing beside the file" "services " "$(services_files "$etc")"
}

# --- What a crash in the middle of the replacement leaves, mended by the
# next run.
case_crash() {
  reset_services
  wine "$exe" Kassa 4711
  cp "$etc/services" "$work/new"
  crash_leftovers Tarnivo.exe "$etc" "$orig" "$work/new" wine "$exe" Kassa 4711
  crash_leftovers "Tarnivo.exe removal" "$etc" "$work/new" "$orig" wine "$exe" /remove Kassa
}

# --- Many at once, each with its own service: every run gets through, and
# nothing but the one file is left.
case_at_once() {
  reset_services
  many_at_once "prefix's file" "$etc/services" "$orig" 2 wine "$exe"
  awk 'BEGIN { for (i = 0; i < 200000; i++) printf "service%06d  %d/tcp  # line %d\r\n", i, i % 65536, i }' \
    > "$work/base"
  many_at_once "200,000 lines" "$etc/services" "$work/base" 1 wine "$exe"
  add_and_remove_at_once "adding and removing" "$etc/services" "$orig" wine "$exe"
  # Checks beside runs: ReplaceFile leaves the name missing for a moment.
  checks_while_runs "checks beside runs" "$etc/services" "$orig" wine "$exe"
}

# --- A line longer than half of what a 32-bit program can address: 1.1 GiB
# of NUL bytes, held sparse until the new file is written. As root, the
# folder is a memory file system for the case, so that the new file takes
# no disk; else it needs 1.1 GiB of the disk and more beside.
case_long_line() {
  local in_memory= gate
  gate=$(dirname "$0")/harness/memory_gate.py
  # The line and the new file beside it, 2.2 GiB at the peak, once the
  # machine has them.
  if [ -n "${TARNIVO_OWN_MOUNTS:-}" ] && python3 "$gate" hold 2300 $$ &&
      mount -t tmpfs -o size=3g,mode=0755 tarnivo-long-line "$etc"; then
    in_memory=1
    echo "1.1 GiB line: in a memory file system"
  else
    free_kib=$(df -Pk "$etc" | awk 'NR == 2 { print $4 }')
    if [ "$free_kib" -le $((3 * 1024 * 1024)) ]; then
      echo "NOT RUN: the 1.1 GiB line needs 3 GiB free beside the prefix, there are $((free_kib / 1024)) MiB"
      return
    fi
  fi
  reset_services
  long=$((1100 * 1024 * 1024))
  long_line "$etc/services" $'echo 7/tcp\r\n' "$long" $'\r\nkassa 5000/tcp\r\n'
  wine "$exe" Kassa 4711 2>"$work/err"
  check "1.1 GiB line: status" "0:" "$?:$(cat "$work/err")"
  check "1.1 GiB line: kept" $((12 + long + 2)) "$(head -n 2 "$etc/services" | wc -c)"
  check "1.1 GiB line: entry replaced" "$(printf 'Kassa 4711/TCP\r')" "$(tail -n 1 "$etc/services")"
  check "1.1 GiB line: three lines" 3 "$(wc -l < "$etc/services")"
  check "1.1 GiB line: nothing beside" "services " "$(services_files "$etc")"
  if [ -n "$in_memory" ]; then
    # The server may still hold the folder: let go of it lazily.
    umount -l "$etc"
    python3 "$gate" release $$
  fi
  reset_services
}

# --- Both builds read a file alike, names beyond ASCII included: the
# native build gets code page 1252 bytes, Windows' gets them from UTF-8.
needs_native() {
  [ -n "$native" ] && return 0
  skip_part "${FUNCNAME[1]#case_}: needs the native build (configure with -DTARNIVO_NATIVE=<a native tarnivo>)"
  return 1
}
case_native_names() {
  needs_native || return 0
  cases=(
    # name (UTF-8) | lines of the file
    "KÄSSE|kässe 1/tcp"
    "kässe|KÄSSE 1/tcp|kÄsse 2/udp # both"
    "ŠOŽŸ|šožÿ 1/tcp|ŠOŽŸ"
    "DÉJÀ|déjà 1/tcp|dÉjÀvu 2/tcp"
    "STRASSE|straße 1/tcp|strasse 2/tcp"
    "ÆØ÷|æø÷ 1/tcp|ÆØ× 2/tcp"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name lines <<<"$c"
    content=$(printf '%s\n' "${c#*|}" | tr '|' '\n' | iconv -f UTF-8 -t CP1252)
    name_1252=$(printf '%s' "$name" | iconv -f UTF-8 -t CP1252)
    mkdir -p "$work/native/drivers/etc"
    printf '%s\n' "$content" > "$work/native/drivers/etc/Services"
    TARNIVO_SYSTEM_DIR=$work/native "$native" "$name_1252" 9
    native_status=$?
    reset_services
    printf '%s\r\n' "$content" | sed 's/$/\r/; s/\r\r$/\r/' > "$etc/services"
    LC_ALL=C.UTF-8 wine "$exe" "$name" 9
    check "$name: both builds succeed" "0 0" "$native_status $?"
    check "$name: both builds leave the same bytes" same \
      "$(cmp -s "$work/native/drivers/etc/Services" "$etc/services" && echo same)"
  done
}

# Files of odd bytes, the same through both builds, byte for byte.
# Updated and removed from; each build's check first, which must say
# whether its run then changes the file.
native_odd_files() {  # native_odd_files ARGS: updated, or removed from
  python3 "$(dirname "$0")/helpers/odd_files.py" "$work/odd" 40
  mkdir -p "$work/native/drivers/etc"
  local args=$1 same=0 answers="" file
  for file in "$work/odd"/*; do
    cp "$file" "$work/native/drivers/etc/Services"
    # shellcheck disable=SC2086
    TARNIVO_SYSTEM_DIR=$work/native "$native" /check $args
    native_check=$?
    # shellcheck disable=SC2086
    TARNIVO_SYSTEM_DIR=$work/native "$native" $args
    native_status=$?
    native_changed=$(cmp -s "$file" "$work/native/drivers/etc/Services" && echo 0 || echo 4)
    reset_services
    cp "$file" "$etc/services"
    # shellcheck disable=SC2086
    wine "$exe" /check $args
    win_check=$?
    # shellcheck disable=SC2086
    wine "$exe" $args
    check "[$args] odd file ${file##*/}: both builds succeed" "0 0" "$native_status $?"
    check "[$args] odd file ${file##*/}: each check says whether its run changed it" \
      "$native_changed $native_changed" "$native_check $win_check"
    answers+=$native_check
    # shellcheck disable=SC2086
    TARNIVO_SYSTEM_DIR=$work/native "$native" /check $args
    native_check=$?
    # shellcheck disable=SC2086
    wine "$exe" /check $args
    check "[$args] odd file ${file##*/}: after the runs, each check finds nothing to change" "0 0" \
      "$native_check $?"
    if cmp -s "$work/native/drivers/etc/Services" "$etc/services"; then
      same=$((same + 1))
    else
      check "[$args] odd file ${file##*/}: both builds leave the same bytes" \
        "$(od -c "$etc/services")" "$(od -c "$work/native/drivers/etc/Services")"
    fi
  done
  echo "[$args] odd files left the same by both builds: $same of 40; checks said 0 for $(tr -cd 0 <<<"$answers" | wc -c), 4 for $(tr -cd 4 <<<"$answers" | wc -c)"
  check "[$args] every odd file left the same by both builds" 40 "$same"
}
case_native_odd_updates() { needs_native && native_odd_files "Kassa 4711"; }
case_native_odd_removals() { needs_native && native_odd_files "/remove Kassa"; }

# Both builds at once on the prefix's file: one lock keeps them all out
# of one another, whichever build each is.
case_native_at_once() {
  needs_native || return 0
  awk 'BEGIN { for (i = 0; i < 300000; i++) printf "service%06d  %d/tcp  # line %d\r\n", i, i % 65536, i }' \
    > "$work/base"
  cp "$work/base" "$etc/services"
  rounds=4 slowest=0
  for round in $(seq 1 $rounds); do
    for i in 1 2 3 4; do
      (start=$(date +%s%N); wine "$exe" "win$round-$i" "$i"; echo "$? $(elapsed_ms "$start")" > "$work/win$i") &
      (start=$(date +%s%N); env -u TARNIVO_SYSTEM_DIR "$native" "nat$round-$i" "$i"
       echo "$? $(elapsed_ms "$start")" > "$work/nat$i") &
    done
    wait
    for i in 1 2 3 4; do
      for build in win nat; do
        read -r status took < "$work/$build$i"
        [ "$took" -gt "$slowest" ] && slowest=$took
        check "both builds at once, round $round, $build $i: status" 0 "$status"
        check "both builds at once, round $round, $build $i: its entry once" 1 \
          "$(tr -d '\r' < "$etc/services" | grep -cx "$build$round-$i $i/TCP")"
      done
    done
  done
  echo "both builds at once: $rounds rounds of 4 Tarnivo.exe and 4 native runs, the slowest $slowest ms"
  check "both builds at once: every old line kept" "" \
    "$(tr -d '\r' < "$etc/services" | grep -vxFf - <(tr -d '\r' < "$work/base"))"
  check "both builds at once: nothing but the entries added" $((rounds * 8)) \
    $(($(wc -l < "$etc/services") - $(wc -l < "$work/base")))
  check "both builds at once: one services file, nothing beside" "services " "$(services_files "$etc")"

  # The native build's checks beside Tarnivo.exe's runs: between
  # ReplaceFile's two renames the native check finds only the backup.
  native_checks() { if [ "$1" = /check ]; then env -u TARNIVO_SYSTEM_DIR "$native" "$@"; else wine "$exe" "$@"; fi; }
  reset_services
  checks_while_runs "native checks beside Tarnivo.exe's runs" "$etc/services" "$orig" native_checks
}

# What Wine keeps of a file beyond its bytes, kept by the native build
# too: hidden and system as Wine shows them; read-only refused.
case_native_prefix() {
  needs_native || return 0
  reset_services
  wine cmd /c 'attrib +h C:\windows\system32\drivers\etc\services' >/dev/null
  wine cmd /c 'attrib +s C:\windows\system32\drivers\etc\services' >/dev/null
  before=$(attributes)
  env -u TARNIVO_SYSTEM_DIR "$native" Kassa 4711
  check "native, hidden and system file: status" 0 "$?"
  check "native, hidden and system file: both set before" yes "$([[ $before == *H* && $before == *S* ]] && echo yes)"
  check "native, hidden and system file: attributes kept as Wine shows them" "$before" "$(attributes)"
  reset_services
  wine cmd /c 'attrib +r C:\windows\system32\drivers\etc\services' >/dev/null
  env -u TARNIVO_SYSTEM_DIR "$native" Kassa 4711 2>"$work/err"
  check "native, read-only file: refused" "1 Tarnivo: $etc/services: read-only" "$? $(cat "$work/err")"
  check "native, read-only file: untouched" unchanged "$(unchanged)"
  wine cmd /c 'attrib -r C:\windows\system32\drivers\etc\services' >/dev/null

  # The native build and the Windows one on the same prefix, one after the other.
  reset_services
  env -u TARNIVO_SYSTEM_DIR "$native" Kassa 4711
  check "native on the prefix: status" 0 "$?"
  check "native on the prefix: one services file" "services " "$(services_files "$etc")"
  wine "$exe" Kassa 4712
  check "then Tarnivo.exe: status" 0 "$?"
  check "then Tarnivo.exe: one services file" "services " "$(services_files "$etc")"
  check "one entry for Kassa" "Kassa 4712/TCP" "$(grep -ai '^kassa' "$etc/services" | tr -d '\r')"
  check "the other lines kept" "$(tr -d '\r' < "$orig")" \
    "$(grep -aiv '^kassa' "$etc/services" | tr -d '\r')"
}

run_cases
reset_services
finish wine
