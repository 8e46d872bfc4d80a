#!/usr/bin/env bash
# Builds the example Inno Setup installer, from any folder:
#
#   examples/inno/build.sh TARNIVO_EXE VERSION OUT_EXE [ISCC_OPTIONS...]
#   examples/inno/build.sh build-win32/Tarnivo.exe 1.0.0 build-win32/kassa-1.0.0-inno.exe
#
# Runs Inno Setup's compiler, ISCC.exe, under Wine (in $WINEPREFIX, else
# ~/.wine): the one in $ISCC where that is set, else the one
# tests/install_deps.sh unpacks from the npm registry's package innosetup.
# ISCC takes Windows paths only. Further options go to ISCC as they stand
# (the tests give /DFAIL_AFTER_TARNIVO).
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 TARNIVO_EXE VERSION OUT_EXE [ISCC_OPTIONS...]" >&2; exit 2; }
exe=$(realpath "$1") version=$2 out=$(realpath -m "$3")
shift 3
here=$(cd "$(dirname "$0")" && pwd)
iscc=${ISCC:-/usr/local/lib/innosetup/ISCC.exe}
[ -f "$iscc" ] || { echo "$0: no ISCC.exe at $iscc (run tests/install_deps.sh, or set ISCC)" >&2; exit 1; }
# Beside the output, named before it is made, so that a stop at any
# moment leaves nothing of it behind.
work=$out.parts.$$
trap 'rm -rf "$work"' EXIT
mkdir "$work"
windows() { winepath -w "$1" 2>/dev/null; }
WINEDEBUG=${WINEDEBUG:--all} wine "$iscc" /Q "/DTarnivoExe=$(windows "$exe")" "/DVersion=$version" \
  "/O$(windows "$work")" /Fkassa "$@" "$(windows "$here/tarnivo-example.iss")" </dev/null
mv "$work/kassa.exe" "$out"
