#!/usr/bin/env bash
# The protections Tarnivo.exe is built with, acting under Wine in a program
# built the same way: an overrun stack buffer ends in the stack
# protector's trap, and an indirect call goes through Control Flow Guard's
# check pointer. Wine enforces neither CFG nor shadow stacks (Windows
# does: see the Windows README).
# win32_protections.sh HARDENED_EXE PREFIX_DIR
set -u
hardened=$1 prefix=$2
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"

run() { wine "$hardened" "$@" >"$prefix/out" 2>/dev/null; status=$?; out=$(tr -d '\r' <"$prefix/out"); }
case_stack_protector() {
  run overflow short
  check "a string that fits: copied" "0 short" "$status $out"
  # 0xC000001D, illegal instruction: the protector's trap. Without it the
  # return address 0x41414141 would be jumped to: an access violation (5).
  run overflow AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
  check "an overrun buffer: the stack protector's trap, not the address written" 29 "$status"
}

case_control_flow_guard() {
  run icall
  check "an indirect call: through CFG's check pointer, with its target" "0 result 42, checked 1, target right" \
    "$status $out"
}

run_cases
finish protections
