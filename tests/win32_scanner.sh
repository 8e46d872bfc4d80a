#!/usr/bin/env bash
# Tarnivo.exe beside a program that looks at each fresh file as virus
# scanners and indexers do: every run gets through, makes its entry once,
# and leaves nothing beside the file. win32_scanner.sh TARNIVO_EXE SCANNER_EXE PREFIX_DIR
set -u
exe=$1 scanner=$2 prefix=$3
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
wineserver -p >/dev/null 2>&1
cp "$exe" "$prefix/drive_c/Tarnivo.exe"
cp "$scanner" "$prefix/drive_c/scanner.exe"
c=$prefix/drive_c
slowest=0

# Whether the scanner has held each of NAME... so far.
held_each() {
  local name
  for name in "$@"; do grep -qix "$name" <(tr -d '\r' < "$c/scanner.log" 2>/dev/null) || return 1; done
}

# beside_scanner WHAT HOLD_MS NAME...: ten runs, one after another, and
# more, up to a hundred, until the scanner has held each NAME at least
# once: on a loaded machine it may look too late at a file that comes and
# goes. A scanner's look at a file that lives for milliseconds cannot be
# made to come first from outside Windows' kernel, as a minifilter's does:
# the runs go on until it has, and only where a hundred never gave it one
# does the control fail.
beside_scanner() {
  local what=$1 hold=$2 i status start took runs=0
  shift 2
  reset_services
  rm -f "$c/ready" "$c/scanner.log"
  wine 'C:\scanner.exe' 'C:\windows\system32\drivers\etc' 'C:\ready' 'C:\scanner.log' "$hold" "$@" &
  scanning=$!
  until_ready "$scanning" -f "$c/ready"
  check "$what: the scanner watches" yes "$([ -f "$c/ready" ] && echo yes)"
  for i in $(seq 1 100); do
    [ "$i" -le 10 ] || ! held_each "$@" || break
    runs=$i
    start=$(date +%s%N)
    wine 'C:\Tarnivo.exe' "scanned$i" "$i" 2>"$c/err"
    status=$?
    took=$(elapsed_ms "$start")
    [ "$took" -gt "$slowest" ] && slowest=$took
    check "$what, run $i: status" "0:" "$status:$(tr -d '\r' < "$c/err")"
  done
  sleep 0.5  # its last look
  kill "$scanning" 2>/dev/null; wait "$scanning" 2>/dev/null
  for i in $(seq 1 "$runs"); do
    check "$what, run $i: its entry once" 1 "$(tr -d '\r' < "$etc/services" | grep -cx "scanned$i $i/TCP")"
  done
  check "$what: every old line kept" "$(tr -d '\r' < "$orig")" "$(tr -d '\r' < "$etc/services" | grep -v '^scanned')"
  check "$what: nothing beside the file" "services" "$(cd "$etc" && ls -d [Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*)"
  echo "$what: $runs runs; the scanner held $(sort "$c/scanner.log" | uniq -c | tr -s ' \n' ' ')"
  for name in "$@"; do
    check "$what: the scanner held $name" yes "$(grep -qix "$name" <(tr -d '\r' < "$c/scanner.log") && echo yes)"
  done
}

case_temporary_file_held() { beside_scanner "Services.tmp held 300 ms" 300 Services.tmp; }
case_each_file_held() { beside_scanner "each file held 50 ms" 50 services Services.tmp Services.tmp.bak; }

run_cases
echo "a run beside the scanner took at most $slowest ms"
finish scanner
