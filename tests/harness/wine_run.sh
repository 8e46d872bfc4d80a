#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own, removed when it
# ends: wine_run.sh PREFIX_DIR PROGRAM ARGS...
set -u
prefix=$1
shift
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/wine_prefix.sh"
wine "$@"
