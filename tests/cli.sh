#!/usr/bin/env bash
# The built program end to end: files, exit status and standard error.
set -u
tarnivo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"

fresh() { fresh_system "$work/sys" "$1"; }

run() {  # runs tarnivo with the arguments given; sets status and err
  TARNIVO_SYSTEM_DIR=$work/sys "$tarnivo" "$@" 2>"$work/err" >"$work/out"
  status=$?
  err=$(cat "$work/err")
}

services() { od -An -c "$work/sys/drivers/etc/Services" | tr -s ' \n' ' '; }
snapshot_file() { od -c "$work/sys/drivers/etc/Services"; stat -c '%y %i' "$work/sys/drivers/etc/Services"; ls -a "$work/sys/drivers/etc"; }
expect_services() { check "$1" "$(printf '%b' "$2" | od -An -c | tr -s ' \n' ' ')" "$(services)"; }

case_update() {
  fresh 'echo 7/tcp\nkassa 5000/tcp # alt\nftp 21/tcp\n'
  run Kassa 4711
  check "update: status" 0 "$status"
  check "update: silent" "" "$err$(cat "$work/out")"
  # Windows' line ends, as Tarnivo.exe writes them.
  expect_services "update: in place" 'echo 7/tcp\r\nKassa 4711/TCP\r\nftp 21/tcp\r\n'
  check "update: no temporary file left" "no" "$([ -e "$work/sys/drivers/etc/Services.tmp" ] && echo yes || echo no)"
}

# What a POSIX user asks first.
case_help() {
  for help in --help /? --HELP; do
    run "$help"
    check "$help: status, on standard output" "0:" "$status:$err"
    check "$help: the usage" "Usage: tarnivo <ServiceName> <Portnummer>" "$(head -n 1 "$work/out")"
    check "$help: every form" 10 "$(grep -c '^ *\(Usage: \)\?tarnivo ' "$work/out")"
    check "$help: every status" yes "$(grep -q '4 (only /check)' "$work/out" && echo yes)"
    check "$help: the file it edits, and how it is found" "  $work/sys/drivers/etc/Services:yes" \
      "$(tail -n 1 "$work/out"):$(grep -q 'TARNIVO_SYSTEM_DIR, else \$WINEPREFIX' "$work/out" && echo yes)"
  done
  env -u TARNIVO_SYSTEM_DIR -u WINEPREFIX -u HOME "$tarnivo" --help > "$work/out"
  check "--help, no system directory: says why" \
    "0:  none, system directory: neither TARNIVO_SYSTEM_DIR, WINEPREFIX nor HOME is set" "$?:$(tail -n 1 "$work/out")"
  run --version
  check "--version" "0 tarnivo ${TARNIVO_VERSION:?the build gives it}" "$status $(cat "$work/out")"
}

# The removal: the service's lines go, everything else stays.
case_removal() {
  for switch in /remove /REMOVE --remove; do
    fresh 'echo 7/tcp\nkassa 5000/tcp # alt\n# kassa\nKASSA\t1/udp\n'
    run "$switch" Kassa
    check "$switch: status" 0 "$status"
    check "$switch: silent" "" "$err$(cat "$work/out")"
    expect_services "$switch: the service's lines out" 'echo 7/tcp\r\n# kassa\r\n'
  done
  fresh 'echo 7/tcp\nftp 21/tcp\n'
  before=$(stat -c %i "$work/sys/drivers/etc/Services")
  run /remove Kassa
  check "remove, no such service: status" 0 "$status"
  expect_services "remove, no such service: bytes as they were" 'echo 7/tcp\nftp 21/tcp\n'
  check "remove, no such service: not rewritten" "$before" "$(stat -c %i "$work/sys/drivers/etc/Services")"
}

case_refusals() {
  usage="Tarnivo: $usage_text"
  for args in "${wrong_command_lines[@]}"; do
    fresh 'echo 7/tcp\n'
    set -f
    # shellcheck disable=SC2086
    run $args
    set +f
    check "[$args]: status" 2 "$status"
    check "[$args]: usage" "$usage" "$err"
    expect_services "[$args]: untouched" 'echo 7/tcp\n'
  done
  for args in "${wrong_kept_paths[@]}"; do
    fresh 'echo 7/tcp\n'
    # shellcheck disable=SC2086
    run $args
    check "[$args]: status" 2 "$status"
    check "[$args]: the rule, then the usage" "$(printf 'Tarnivo: kassa.kept: not a whole path\n%s' "$usage")" "$err"
    expect_services "[$args]: untouched" 'echo 7/tcp\n'
  done
  for c in "${mistyped_switches[@]}" "/keep $work/kassa.kept /remvoe Kassa|/remvoe"; do
    fresh 'echo 7/tcp\n'
    set -f
    # shellcheck disable=SC2086
    run ${c%|*}
    set +f
    check "[${c%|*}]: the switch named, then the usage" "2:$(printf 'Tarnivo: unknown switch %s\n%s' "${c#*|}" "$usage")" \
      "$status:$err"
    expect_services "[${c%|*}]: untouched" 'echo 7/tcp\n'
    check "[${c%|*}]: nothing kept" no "$([ -e "$work/kassa.kept" ] && echo yes || echo no)"
  done
  fresh 'echo 7/tcp\n'
  run "Kassa Neu" 4711
  check "name with a blank: refused" "2:$usage" "$status:$err"
  expect_services "name with a blank: untouched" 'echo 7/tcp\n'
  for port in "${refused_ports[@]}"; do
    fresh 'echo 7/tcp\n'
    run Kassa "$port"
    check "port [$port]: refused" "2:$usage" "$status:$err"
    expect_services "port [$port]: untouched" 'echo 7/tcp\n'
  done
}

# --- The check: its status says whether the same run would change the
# file, and it changes nothing, not even a time; then the run itself agrees.
case_check() {
  snapshot() {  # the file's bytes, its times of change, and the directory
    od -An -c "$work/sys/drivers/etc/Services"
    stat -c '%y %z %i' "$work/sys/drivers/etc/Services"
    ls -a --full-time "$work/sys/drivers/etc"
  }
  for c in "${check_cases[@]}"; do
    IFS='|' read -r expected args content <<<"$c"
    for switch in /check /CHECK --check; do
      fresh "$content"
      before=$(snapshot)
      sleep 0.01
      # shellcheck disable=SC2086
      run "$switch" $args
      check "$switch $args on [$content]: status" "$expected" "$status"
      check "$switch $args on [$content]: silent" "" "$err$(cat "$work/out")"
      check "$switch $args on [$content]: nothing changed" "$before" "$(snapshot)"
    done
    # shellcheck disable=SC2086
    run $args
    check "then $args on [$content]: the file changed exactly where the check said" "$expected" \
      "$([ "$before" = "$(snapshot)" ] && echo 0 || echo 4)"
  done
  # Read-only, or held by a run: looked at all the same, at once.
  fresh 'Kassa 4711/TCP\r\n'
  chmod a-w "$work/sys/drivers/etc/Services"
  run /check Kassa 4711
  check "check, read-only file: in place" "0:" "$status:$err"
  run /check Kassa 4712
  check "check, read-only file: a run would change it" "4:" "$status:$err"
  chmod u+w "$work/sys/drivers/etc/Services"
  python3 "$(dirname "$0")/helpers/hold_lock.py" "$work/sys/drivers/etc/Services" 20 > "$work/held" &
  holder=$!
  until_ready "$holder" -s "$work/held"
  reference=$(time_ms "$tarnivo" --version)
  start=$(date +%s%N)
  run /check Kassa 4711
  took=$(elapsed_ms "$start")
  kill "$holder"; wait "$holder" 2>/dev/null
  check "check, file held by a run: answered at once" "0: yes" \
    "$status:$err $(not_waited "$took" "$reference")"
  rm -rf "$work/sys"
  mkdir -p "$work/sys/drivers/etc"
  run /check Kassa 4711
  check "check, missing file: cannot tell, and why" \
    "1 Tarnivo: $work/sys/drivers/etc/Services: No such file or directory" "$status $err"
  check "check, missing file: nothing created" "" "$(ls -A "$work/sys/drivers/etc")"
  if [ "$(id -u)" -ne 0 ]; then
    fresh 'Kassa 4711/TCP\r\n'
    chmod a-r "$work/sys/drivers/etc/Services"
    run /check Kassa 4711
    check "check, no right to read: cannot tell, and why" \
      "1 Tarnivo: $work/sys/drivers/etc/Services: Permission denied" "$status $err"
    chmod u+r "$work/sys/drivers/etc/Services"
  fi
}

# The query: the service's lines on standard output as they stand, each
# with a LF; its status says whether there was one; nothing changes.
case_query() {
  for switch in /query /QUERY --query; do
    fresh 'echo 7/tcp\r\nkassa 5000/tcp # alt\r\n# kassa\r\n  KASSA\r\nftp 21/tcp\nKassa 1/udp'
    before=$(snapshot_file)
    run "$switch" Kassa
    check "$switch: status, nothing on standard error" "0:" "$status:$err"
    check "$switch: the lines as they stand, in order" "$(printf 'kassa 5000/tcp # alt\n  KASSA\nKassa 1/udp\n' | od -c)" \
      "$(od -c < "$work/out")"
    check "$switch: nothing changed" "$before" "$(snapshot_file)"
  done
  fresh 'echo 7/tcp\r\nkassandra 1/tcp\r\n'
  run /query Kassa
  check "query, no line of the service: status, nothing printed" "4::" "$status:$err:$(cat "$work/out")"
  rm -rf "$work/sys"
  mkdir -p "$work/sys/drivers/etc"
  run /query Kassa
  check "query, missing file: cannot tell, and why" \
    "1 Tarnivo: $work/sys/drivers/etc/Services: No such file or directory" "$status $err"
  check "query, missing file: nothing printed, nothing created" "" "$(cat "$work/out")$(ls -A "$work/sys/drivers/etc")"
  fresh 'kassa 1/tcp\r\n'
  TARNIVO_SYSTEM_DIR=$work/sys "$tarnivo" /query Kassa >/dev/full 2>"$work/err"
  check "query, standard output full: fails, and why" "1 Tarnivo: standard output: cannot be written" "$? $(cat "$work/err")"
  # Held by another writer that keeps nobody from reading: answered at once.
  python3 "$(dirname "$0")/helpers/hold_lock.py" "$work/sys/drivers/etc/Services" 20 > "$work/held" &
  holder=$!
  until_ready "$holder" -s "$work/held"
  reference=$(time_ms "$tarnivo" --version)
  start=$(date +%s%N)
  run /query Kassa
  took=$(elapsed_ms "$start")
  kill "$holder"; wait "$holder" 2>/dev/null
  check "query, file held by a run: answered at once" "0:kassa 1/tcp yes" \
    "$status:$err$(cat "$work/out") $(not_waited "$took" "$reference")"
}

# Kept and put back: a change undone leaves the file as it was (with CR
# LF), the kept file gone; one refused leaves both as they are.
case_keep() {
  kept=$work/kept/kassa.kept
  mkdir -p "$work/kept"
  for change in "Kassa 4711" "/remove Kassa"; do
    fresh 'echo 7/tcp\r\nkassa 5000/tcp # alt\r\nftp 21/tcp\r\n  KASSA\r\n'
    before=$(services)
    # shellcheck disable=SC2086
    run /keep "$kept" $change
    check "keep, then $change: status, silent, the lines kept" "0::yes" \
      "$status:$err$(cat "$work/out"):$([ -s "$kept" ] && echo yes)"
    run /keep "$kept" Kassa 4712
    check "keep over a kept file: refused, untouched" "1 Tarnivo: $kept: already exists, and is never written over" \
      "$status $err"
    run /restore "$kept" Kassa
    check "then restored: status, silent" "0:" "$status:$err$(cat "$work/out")"
    check "then restored: the file as it was" "$before" "$(services)"
    check "then restored: the kept file gone" "" "$(ls -A "$work/kept")"
  done
  fresh 'echo 7/tcp\r\n'
  run /keep "$kept" Kassa 4711
  printf 'line 0 41\r\n' >> "$kept"
  run /restore "$kept" Kassa
  check "restore from a kept file not whole: refused, and why" \
    "1 Tarnivo: $kept: not a whole file of kept lines (more after its end)" "$status $err"
  expect_services "restore from a kept file not whole: untouched" 'echo 7/tcp\r\nKassa 4711/TCP\r\n'
  rm -f "$kept"
  run /keep "$kept" Kassa 4711
  run /discard "$kept" Kassa
  check "discard: status, the kept file gone, the entry stays" "0:" "$status:$err$(ls -A "$work/kept")"
  expect_services "discard: the entry stays" 'echo 7/tcp\r\nKassa 4711/TCP\r\n'
  # Nothing kept, nothing to do: a rollback or a commit of a keeping that
  # never began, or a commit run twice.
  before=$(snapshot_file)
  run /restore "$kept" Kassa
  check "restore without a kept file: done, and says so" "0 Tarnivo: $kept: nothing kept there, nothing to put back" \
    "$status $err"
  run /discard "$kept" Kassa
  check "discard without a kept file: done, and says so" "0 Tarnivo: $kept: nothing kept there, nothing to discard" \
    "$status $err"
  check "nothing kept: the file untouched, nothing made" "$before" "$(snapshot_file; ls -A "$work/kept")"
  run /restore "$work/no-such-folder/kassa.kept" Kassa
  check "restore without the kept file's folder: refused" "1" "$status"
}

# What the file carries besides its bytes stays: a POSIX ACL and extended
# attributes, Wine's hidden and system among them.
case_attributes() {
  for tool in setfacl getfacl setfattr getfattr; do
    command -v "$tool" >/dev/null || check "$tool is installed (run tests/install_deps.sh)" yes no
  done
  fresh 'echo 7/tcp\n'
  file=$work/sys/drivers/etc/Services
  setfacl -m u:nobody:r,g:nogroup:rw "$file"
  # As Wine writes it after attrib +h +s: the text "0x6".
  setfattr -n user.DOSATTRIB -v '"0x6"' "$file"
  setfattr -n user.origin -v installer "$file"
  acl=$(getfacl -cp "$file")
  attrs=$(getfattr -d -m - --absolute-names "$file" | grep -v '^#')
  run Kassa 4711
  check "ACL and attributes: status" 0 "$status"
  check "ACL kept" "$acl" "$(getfacl -cp "$file")"
  check "extended attributes kept" "$attrs" "$(getfattr -d -m - --absolute-names "$file" | grep -v '^#')"
  run /remove Kassa
  check "ACL kept by a removal" "$acl" "$(getfacl -cp "$file")"
  # A file with no ACL beyond its mode, in a directory whose default ACL a
  # new file would take: the new one has none either.
  fresh 'echo 7/tcp\n'
  chmod 640 "$file"
  setfacl -d -m u:nobody:rwx "$work/sys/drivers/etc"
  acl=$(getfacl -cp "$file")
  run Kassa 4711
  check "no ACL beside a default one: status" 0 "$status"
  check "no ACL beside a default one: none after" "$acl" "$(getfacl -cp "$file")"
  check "no ACL beside a default one: the mode kept" 640 "$(stat -c %a "$file")"

  # Read-only as Windows marks it (Wine clears the write bits, NTFS and
  # Samba keep a flag): refused at once, untouched, even for root.
  no_write_bits() { chmod a-w "$1"; }
  dosattrib_read_only() { setfattr -n user.DOSATTRIB -v '"0x21"' "$1"; }
  for how in no_write_bits dosattrib_read_only; do
    fresh 'echo 7/tcp\n'
    "$how" "$file"
    run Kassa 4711
    check "read-only by $how: refused" "1 Tarnivo: $file: read-only" "$status $err"
    expect_services "read-only by $how: untouched" 'echo 7/tcp\n'
    chmod u+w "$file"
  done
}

case_missing_file() {
  rm -rf "$work/sys"
  mkdir -p "$work/sys"
  run Kassa 4711
  check "missing file: status" 1 "$status"
  check "missing file: reason" \
    "Tarnivo: $work/sys/drivers/etc/Services: No such file or directory" "$err"
  check "missing file: nothing created" "" "$(find "$work/sys" -type f)"
  run /remove Kassa
  check "remove, missing file: status and reason" \
    "1 Tarnivo: $work/sys/drivers/etc/Services: No such file or directory" "$status $err"
  check "remove, missing file: nothing created" "" "$(find "$work/sys" -type f)"

  err=$(env -u TARNIVO_SYSTEM_DIR -u WINEPREFIX -u HOME "$tarnivo" Kassa 4711 2>&1)
  status=$?
  check "no system directory: status" 1 "$status"
  check "no system directory: reason" \
    "Tarnivo: system directory: neither TARNIVO_SYSTEM_DIR, WINEPREFIX nor HOME is set" "$err"
}

case_system_directory() {
  long=/$(printf 'd%.0s' $(seq 600))
  err=$(TARNIVO_SYSTEM_DIR=$long "$tarnivo" Kassa 4711 2>&1)
  check "system directory too long: status and reason" \
    "1 Tarnivo: ${long:0:64}...: system directory path too long" "$? $err"
}

# A prefix holds its file in lower case; it keeps that name.
case_prefix() {
  etc=$work/prefix/drive_c/windows/system32/drivers/etc
  mkdir -p "$etc"
  printf 'echo 7/tcp\r\n' > "$etc/services"
  env -u TARNIVO_SYSTEM_DIR WINEPREFIX="$work/prefix" "$tarnivo" Kassa 1
  check "Wine prefix: status" 0 "$?"
  check "Wine prefix: one file, its name kept" "services" "$(ls "$etc")"
  check "Wine prefix: updated, its line ends kept" "$(printf 'echo 7/tcp\r\nKassa 1/TCP\r')" "$(cat "$etc/services")"
  printf 'x\n' > "$etc/SERVICES"
  env -u TARNIVO_SYSTEM_DIR WINEPREFIX="$work/prefix" "$tarnivo" Kassa 1 2>"$work/err"
  check "two case variants: status" 1 "$?"
  check "two case variants: named" \
    "Tarnivo: $etc/Services: several names differ only in case: SERVICES, services" "$(cat "$work/err")"
}

run_cases
finish cli
