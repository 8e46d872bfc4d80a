#!/usr/bin/env bash
# DLLs of the test's own, named like system DLLs, planted beside
# Tarnivo.exe in a download folder, with Wine told to prefer a DLL beside
# the program, as Windows does for all but its known DLLs. None of them may
# be loaded, apart from those Wine loads before any program code runs.
# win32_planted_dlls.sh TARNIVO_EXE PLANTED_DLL KNOWN_DLLS_ONLY_EXE PREFIX_DIR
set -u
exe=$1 plant=$2 known=$3 prefix=$4
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
wineserver -p >/dev/null 2>&1

# What the program, the C runtime, OLE and user32 under it, and the shell
# code such a program may reach load by name; none is a known DLL.
names=(comctl32 version uxtheme dwmapi cryptbase propsys userenv apphelp oleacc ntmarta
       winmm secur32 sspicli profapi msimg32 imm32 dbghelp wintrust winsta)
dir=$prefix/drive_c/Downloads
rm -rf "$dir" && mkdir -p "$dir"
for name in "${names[@]}"; do cp "$plant" "$dir/$name.dll"; done
cp "$exe" "$dir/Tarnivo.exe"
cp "$known" "$dir/known.exe"
WINEDLLOVERRIDES="$(IFS=,; echo "${names[*]}")=n,b"
export WINEDLLOVERRIDES
log=$prefix/drive_c/planted.log

run() {  # run PROGRAM ARGS...: runs it from the folder, sets $status and $loaded
  rm -f "$log"
  (cd "$dir" && WINEDEBUG=+loaddll wine "$@" 2>"$work/trace")
  status=$?
  # Loaded from the folder, as Wine's loader says, or run, as the DLL says.
  loaded=$( { grep -a 'loaddll' "$work/trace" | grep -ai 'Downloads' |
                sed -E 's/.*\\\\([^\\"]+)".*/\1/'; tr -d '\r' < "$log" 2>/dev/null | sed 's/.*\\//'; } |
            tr 'A-Z' 'a-z' | grep -v '\.exe$' | sort -u | tr '\n' ' ')
}

planted() { case " $loaded" in *" $1 "*) echo planted ;; *) echo system ;; esac; }
# What Wine loads before any code of a program's own, from a program of
# known DLLs only.
run known.exe
check "a program of known DLLs only: status" 0 "$status"
before_code=$loaded
echo "loaded by Wine before any program code: ${before_code:-none}"
# Loaded beyond that.
not_before_code() { comm -23 <(tr ' ' '\n' <<<"$1" | sed '/^$/d') <(tr ' ' '\n' <<<"$before_code" | sed '/^$/d') | tr '\n' ' '; }

case_loaded_by_name() {
  run known.exe load comctl32.dll
  check "a DLL loaded by name is found beside the program" 0:planted "$status:$(planted comctl32.dll)"
  # What system code loads by name later: after the restriction it is never
  # the planted one. (Under the override Wine then finds no native one in
  # the system directory and the load fails; Windows loads its own.)
  run known.exe restricted comctl32.dll
  check "after the restriction, a DLL loaded by name is not the planted one" system "$(planted comctl32.dll)"
}

case_update() {
  reset_services
  run Tarnivo.exe Kassa 4711
  echo "loaded by Tarnivo.exe Kassa 4711: ${loaded:-none}"
  check "update: status" 0 "$status"
  check "update: entry made" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"
  check "update: no planted DLL loaded" "" "$(not_before_code "$loaded")"
}

case_usage() {
  run Tarnivo.exe
  echo "loaded by Tarnivo.exe with its usage message: ${loaded:-none}"
  check "usage message: status" 2 "$status"
  check "usage message: no planted DLL loaded" "" "$(not_before_code "$loaded")"
}

run_cases
finish planted_dlls
