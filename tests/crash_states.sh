#!/usr/bin/env bash
# Every state a power loss may leave during a run, from its system calls:
# on a small services file and on one larger than the read buffer, where
# the unchanged start is copied in the kernel and the rest written in parts.
set -euo pipefail
tarnivo=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=harness/harness.sh
. "$here/harness/harness.sh"
command -v strace >/dev/null || { echo "missing: strace (run tests/install_deps.sh)" >&2; exit 1; }

# CR LF throughout, as Windows writes it: every line changes.
cp "$here/../examples/system32/drivers/etc/Services" "$work/small"
# LF only, 600 KB, the entry past the first buffer and lines on both sides.
awk 'BEGIN { for (i = 0; i < 12000; i++) printf "svc%05d  %d/tcp  # line %d\n", i, 1000 + i, i
             print "kassa 5000/tcp  # old entry"
             for (i = 0; i < 16000; i++) printf "after%05d  %d/tcp\n", i, 20000 + i }' > "$work/large"
# Only the entry missing: the whole file copied, the entry appended.
head -n 12000 "$work/large" > "$work/appended"

case_run() {
  local status=0
  python3 "$here/harness/crash_model.py" run "$tarnivo" Kassa 4711 "$work/small" "$work/large" "$work/appended" ||
    status=$?
  check "a run: every state it may leave as the model allows" 0 "$status"
}

# Kept, then put back: the services file of Windows' line ends only, as it
# comes back as it was.
case_kept() {
  local status=0
  python3 "$here/harness/crash_model.py" run-kept "$tarnivo" Kassa 4711 "$work/small" || status=$?
  check "a keep and its restore: every state they may leave as the model allows" 0 "$status"
}

run_cases
finish crash_states
