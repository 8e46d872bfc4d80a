#!/usr/bin/env bash
# Tarnivo.exe's error events under Wine: each kind of failure is reported
# with its own Event ID, severity included, and Tarnivo.exe's message table
# turns that ID and the reason into exactly the line standard error got.
# win32_event_log.sh TARNIVO_EXE HIDDEN_STATION_EXE FORMAT_MESSAGE_EXE UNIT_TESTS_EXE PREFIX_DIR
set -u
exe=$1 hidden=$2 format=$3 unit=$4 prefix=$5
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
wineserver -p >/dev/null 2>&1
cp "$exe" "$prefix/drive_c/Tarnivo.exe"
cp "$hidden" "$prefix/drive_c/hidden.exe"
cp "$unit" "$prefix/drive_c/tarnivo_tests.exe"

# The ID each ReportEventA was given, as Wine prints the call.
ids() { sed -n 's/.*fixme:advapi:ReportEventA ([^,]*,[^,]*,[^,]*,\([^,]*\),.*/\1/p' "$1" | tr '\n' ' '; }
# The lines a run wrote to standard error, without Wine's own.
reasons() { grep -av '^[0-9a-f]*:\(fixme\|err\|trace\|warn\):' "$1" | tr -d '\r'; }
# The text of each event, as Wine prints it.
texts() { sed -n 's/.*err:eventlog:ReportEventW L"\(.*\)"$/\1/p' "$1" | sed 's/\\\\/\\/g'; }
ole_text=$(sed -n 's/.*IDP_OLE_INIT_FAILED_TEXT "\(.*\)"/\1/p' "$(dirname "$0")/../resources/strings.h")

missing="Tarnivo: C:\\windows\\system32\\drivers\\etc\\Services: File not found"
kinds=(
  # Event ID | what fails | its reason | the program and its one argument
  "0xc0000001|the update|$missing|C:\\Tarnivo.exe|Kassa 4711"
  "0xc0000002|the removal|$missing|C:\\Tarnivo.exe|/remove Kassa"
  "0xc0000003|the check|$missing|C:\\Tarnivo.exe|/check Kassa 4711"
  "0xc0000007|the query|$missing|C:\\Tarnivo.exe|/query Kassa"
  "0xc0000008|the restore|$missing|C:\\Tarnivo.exe|/restore C:\\kassa.kept Kassa"
  # A kept file that is none (nothing kept at all is nothing to do).
  "0xc0000009|the discard|Tarnivo: C:\\kassa.kept: not a whole file of kept lines (no header)|C:\\Tarnivo.exe|/discard C:\\kassa.kept Kassa"
  "0xc0000004|a wrong command line nobody sees|Tarnivo: $usage_text|C:\\hidden.exe|15 C:\\Tarnivo.exe Kassa"
  # In the unit tests' process, which fails its OLE start-up for the test.
  "0xc0000005|the start-up, where nobody sees the box|Tarnivo: $ole_text|C:\\tarnivo_tests.exe|--gtest_filter=AppTest.FailedOleInitOnAStationNobodySeesIsReported"
)
case_error_events() {
  # Every error event that the code numbers has its case (the warning's
  # follows below).
  check "every error event the code numbers has its case" \
    "$(numbered_events | grep -v ' MSG_WARNING$' | cut -d' ' -f1 | tr '\n' ' ')" \
    "$(for k in "${kinds[@]}"; do echo $((${k%%|*} & 0xffff)); done | sort -n | tr '\n' ' ')"
  for k in "${kinds[@]}"; do
    IFS='|' read -r id what reason program args <<<"$k"
    reset_services
    rm -f "$etc/services" "$prefix/drive_c/kassa.kept"
    [ "$what" != "the discard" ] || printf 'x\r\n' > "$prefix/drive_c/kassa.kept"
    if [ "$program" = 'C:\hidden.exe' ]; then
      WINEDEBUG=-all,fixme+advapi,err+eventlog wine "$program" "${args%% *}" "${args#* }" >"$work/out" 2>"$work/err"
    else
      # shellcheck disable=SC2086
      WINEDEBUG=-all,fixme+advapi,err+eventlog wine "$program" $args >"$work/out" 2>"$work/err"
    fi
    check "$what: one event, Event ID $((id & 0xffff)), error severity" "$id " "$(ids "$work/err")"
    check "$what: the event carries the reason" "$reason" "$(texts "$work/err")"
    [ "$program" = 'C:\tarnivo_tests.exe' ] ||
      check "$what: the same reason on standard error" "$reason" "$(reasons "$work/err" | grep -a '^Tarnivo: ')"
    check "$what: the event's description is that line" "$reason" \
      "$(wine "$format" 'C:\Tarnivo.exe' "$id" "$reason" | tr -d '\r')"
  done
}

case_not_durable() {
  # A run that did its work but could not make it durable: a warning, in
  # the unit tests' process (an update, then a removal), whose file system
  # fails the directory's sync.
  warning="Tarnivo: warning: injected: fault at sync directory; the new file stands, but a power loss may still bring back the old one"
  WINEDEBUG=-all,fixme+advapi,warn+eventlog wine 'C:\tarnivo_tests.exe' \
    --gtest_filter=AppTest.ADirectoryThatCannotBeSyncedIsAWarningOfADoneRun >"$work/out" 2>"$work/err"
  check "a change that may not last: the run's tests pass" 0 "$?"
  check "a change that may not last: one event a run, Event ID 6, warning severity" "0x80000006 0x80000006 " \
    "$(ids "$work/err")"
  check "a change that may not last: of the warning type" "0x0002 0x0002 " \
    "$(sed -n 's/.*fixme:advapi:ReportEventA ([^,]*,\([^,]*\),.*/\1/p' "$work/err" | tr '\n' ' ')"
  # Wine prints a warning event on its warn channel.
  check "a change that may not last: the events carry the warning" "$(printf '%s\n%s' "$warning" "$warning")" \
    "$(sed -n 's/.*warn:eventlog:ReportEventW L"\(.*\)"$/\1/p' "$work/err")"
  check "a change that may not last: the event's description is that line" "$warning" \
    "$(wine "$format" 'C:\Tarnivo.exe' 0x80000006 "$warning" | tr -d '\r')"
}

case_read_elsewhere() {
  # Where Windows reads its services from another folder: the same warning
  # event, before the form's own work.
  local key='HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters'
  local warning='Tarnivo: warning: C:\windows\system32\drivers\etc\services: the system'"'"'s own lookups read the services file in D:\etc instead'
  reset_services
  wine reg add "$key" /v DataBasePath /t REG_SZ /d 'D:\etc' /f >/dev/null
  WINEDEBUG=-all,fixme+advapi,warn+eventlog wine "$exe" /check Kassa 4711 >/dev/null 2>"$work/err"
  check "read elsewhere: the check's answer, one event, Event ID 6, warning severity" "4 0x80000006 " "$? $(ids "$work/err")"
  check "read elsewhere: the event carries the warning" "$warning" \
    "$(sed -n 's/.*warn:eventlog:ReportEventW L"\(.*\)"$/\1/p' "$work/err" | sed 's/\\\\/\\/g')"
  wine reg add "$key" /v DataBasePath /t REG_SZ /d 'C:\windows\system32\drivers\etc' /f >/dev/null
}

case_id_without_severity() {
  # Without its severity, an ID is not the message table's.
  check "an ID without its severity bits has no description" 4 \
    "$(wine "$format" 'C:\Tarnivo.exe' 1 x >/dev/null; echo $?)"
}

case_success() {
  reset_services
  WINEDEBUG=-all,fixme+advapi wine "$exe" Kassa 4711 2>"$work/err"
  check "a run that succeeds: no event" "0:" "$?:$(ids "$work/err")"
}

run_cases
finish event_log
