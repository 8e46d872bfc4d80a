#!/usr/bin/env bash
# Tarnivo.exe where nobody can answer a box: on a window station that no
# user sees a wrong command line ends at once, its text on standard error
# and in the event log; on the desktop a user sees, the usage box shows
# and waits for its OK. Failed runs, and only they, report an error event.
# Under Xvfb, as a box needs a display to be shown at all.
# win32_unattended.sh TARNIVO_EXE HIDDEN_STATION_EXE CLOSE_BOX_EXE PREFIX_DIR
set -u
exe=$1 hidden=$2 closer=$3 prefix=$4
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
command -v Xvfb >/dev/null || { echo "FAIL: Xvfb is not installed (run tests/install_deps.sh)"; exit 1; }
# A display of the test's own.
for n in $(seq 90 150); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
done
Xvfb ":$n" -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
until_ready "$xvfb" -e "/tmp/.X11-unix/X$n"
check "Xvfb runs" yes "$([ -e "/tmp/.X11-unix/X$n" ] && echo yes)"
export DISPLAY=:$n
wineserver -p >/dev/null 2>&1
cp "$exe" "$prefix/drive_c/Tarnivo.exe"
cp "$hidden" "$prefix/drive_c/hidden.exe"
unchanged() { cmp -s "$orig" "$etc/services" && echo unchanged || echo changed; }
usage="Tarnivo: $usage_text"
# The error events of a run, as Wine prints them on its eventlog channel.
events() { grep -a 'eventlog:ReportEvent' "$1" | sed 's/^[^"]*"//; s/"$//' | sed 's/\\\\/\\/g'; }

case_nobody_sees_the_box() {
  # --- Nobody sees the box: the run ends at once with the box's status.
  for args in "" "Kassa" "Kassa 4711 extra" "/remove"; do
    reset_services
    # The same start without a box to show, for how fast Wine starts now.
    reference=$(time_ms wine 'C:\hidden.exe' 15 'C:\Tarnivo.exe --version')
    start=$(date +%s%N)
    WINEDEBUG=-all,err+eventlog wine 'C:\hidden.exe' 15 "C:\\Tarnivo.exe $args" 2>"$work/err"
    status=$?
    took=$(elapsed_ms "$start")
    echo "unseen, [$args]: status $status after $took ms"
    check "unseen, [$args]: ends with status 2, not waiting" 2 "$status"
    check "unseen, [$args]: at once, waiting for no box" yes "$(not_waited "$took" "$reference")"
    check "unseen, [$args]: the usage text on standard error" "$usage" \
      "$(grep -av eventlog "$work/err" | grep -a 'Tarnivo:' | tr -d '\r')"
    check "unseen, [$args]: the usage text as one error event" "$usage" "$(events "$work/err")"
    check "unseen, [$args]: untouched" unchanged "$(unchanged)"
  done
  # A failed update there: status 1, its reason in the log.
  reset_services
  rm -f "$etc/services"
  WINEDEBUG=-all,err+eventlog wine 'C:\hidden.exe' 15 'C:\Tarnivo.exe Kassa 4711' 2>"$work/err"
  check "unseen, missing file: status" 1 "$?"
  check "unseen, missing file: the reason as one error event" \
    'Tarnivo: C:\windows\system32\drivers\etc\Services: File not found' "$(events "$work/err")"
  reset_services
  WINEDEBUG=-all,err+eventlog wine 'C:\hidden.exe' 15 'C:\Tarnivo.exe Kassa 4711' 2>"$work/err"
  check "unseen, update: status" 0 "$?"
  check "unseen, update: no event" "" "$(events "$work/err")"
}

case_a_user_sees_the_box() {
  # --- On the desktop a user sees: the box, until its OK.
  for args in "" "Kassa 4711 extra"; do
    reset_services
    # shellcheck disable=SC2086
    WINEDEBUG=-all,err+eventlog wine "$exe" $args 2>"$work/err" &
    run=$!
    text=$(wine "$closer" Tarnivo 30 | tr -d '\r')
    check "seen, [$args]: the usage box shown, captioned Tarnivo" "$usage_text" "$text"
    wait "$run"
    check "seen, [$args]: status once closed" 2 "$?"
    check "seen, [$args]: no event, the box said it" "" "$(events "$work/err")"
    check "seen, [$args]: untouched" unchanged "$(unchanged)"
  done
}

case_events() {
  # --- Every failed run reports one event, whatever its caller gave it.
  reset_services
  rm -f "$etc/services"
  WINEDEBUG=-all,err+eventlog wine "$exe" /remove Kassa 2>"$work/err"
  check "seen, missing file: status" 1 "$?"
  check "seen, missing file: the reason on standard error and as one event, alike" \
    "$(grep -av eventlog "$work/err" | tr -d '\r')" "$(events "$work/err")"
  reset_services
  WINEDEBUG=-all,err+eventlog wine "$exe" Kassa 4711 2>"$work/err"
  check "seen, update: status" 0 "$?"
  check "seen, update: no event" "" "$(events "$work/err")"
  reset_services
}

run_cases
finish unattended
