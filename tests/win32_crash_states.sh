#!/usr/bin/env bash
# Every state a power loss may leave during a run of Tarnivo.exe under Wine:
# Wine carries out its file calls as Linux system calls, partly in its
# server, so both are traced. win32_crash_states.sh TARNIVO_EXE PREFIX_DIR
set -euo pipefail
exe=$(realpath "$1") prefix=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
command -v strace >/dev/null || { echo "FAIL: strace is not installed (run tests/install_deps.sh)"; exit 1; }
# shellcheck source=harness/wine_prefix.sh
. "$here/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$here/harness/harness.sh"
cp "$exe" "$prefix/drive_c/Tarnivo.exe"

# Wine's own file, and one of 600 KB with CR LF, larger than the buffer.
cp "$orig" "$work/small"
awk 'BEGIN { for (i = 0; i < 18000; i++) printf "svc%05d  %d/tcp  # line %d\r\n", i, 1000 + i, i }' \
  > "$work/large"

# The states a run on FIXTURE may leave, each mended by the next run.
traced() {
  local fixture=$1 status=0 mended=0
  rm -f "$etc"/[Ss]ervices*
  cp "$work/$fixture" "$etc/services"
  # No server may be running: the one this run starts is traced with it.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  waited strace -f -y -xx -s 4194304 -o "$work/trace" wine 'C:\Tarnivo.exe' Kassa 4711 || status=$?
  check "$fixture ($(stat -c %s "$work/$fixture") bytes): Tarnivo.exe's status" 0 "$status"
  # Wine's ReplaceFile moves the old file to the backup name and then the
  # new one to the file's name: between the two, the name is missing. The
  # next run must mend each state of that kind, at once.
  cp "$etc/services" "$work/new"
  wineserver -p >/dev/null 2>&1
  python3 "$here/harness/crash_model.py" trace "$work/trace" "$etc" services "$work/$fixture" "$work/new" \
    "$status" --next-run="wine 'C:\Tarnivo.exe' Kassa 4711" || mended=$?
  check "$fixture: every state it may leave mended" 0 "$mended"
  wineserver -k 2>/dev/null || true
}

case_small() { traced small; }
case_large() { traced large; }

run_cases
reset_services
finish crash_states
