#!/usr/bin/env bash
# Lines far longer than the memory the program may have: a plain release
# build under an address-space limit of 96 MiB updates a file with a 300 MiB
# line that passes through, and one whose own entry line is 300 MiB long,
# and gives that line whole to a query.
# memory.sh SOURCE_DIR WORK_DIR
set -u
src=$(realpath "$1") work=$2
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"

rm -rf "$work" && mkdir -p "$work"
# The sanitizers' shadow memory would not fit the limit: a build without them.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF >/dev/null &&
  cmake --build "$work/build" -j "$(nproc)" --target tarnivo >/dev/null || { echo "FAIL build"; exit 1; }
sys=$work/sys
services=$sys/drivers/etc/Services
mkdir -p "$sys/drivers/etc"
long=$((300 * 1024 * 1024))

limited() { (ulimit -v $((96 * 1024)); TARNIVO_SYSTEM_DIR=$sys "$work/build/tarnivo" "$@"); }

case_long_lines() {
  # A line of NUL bytes, held sparse so that it costs no disk until written.
  # Windows' own line ends, which the update leaves as they are.
  long_line "$services" $'echo 7/tcp\r\n' "$long" $'\r\nkassa 5000/tcp\r\n'
  limited Kassa 4711 2>"$work/err"
  check "300 MiB line passing through: status" "0:" "$?:$(cat "$work/err")"
  check "300 MiB line passing through: kept" "$((12 + long + 2))" "$(head -n 2 "$services" | wc -c)"
  check "300 MiB line passing through: entry replaced" "$(printf 'Kassa 4711/TCP\r')" "$(tail -n 1 "$services")"
  check "300 MiB line passing through: three lines" 3 "$(wc -l < "$services")"

  long_line "$services" $'echo 7/tcp\r\nkassa 5000/tcp # ' "$long" $'\r\nftp 21/tcp\r\n'
  limited Kassa 4711 2>"$work/err"
  check "300 MiB entry line: status" "0:" "$?:$(cat "$work/err")"
  check "300 MiB entry line: replaced" "$(printf 'echo 7/tcp\r\nKassa 4711/TCP\r\nftp 21/tcp\r')" "$(cat "$services")"

  long_line "$services" $'echo 7/tcp\r\nkassa 5000/tcp # ' "$long" $'\r\nftp 21/tcp\r\nKASSA\r\n'
  limited /query Kassa >"$work/out" 2>"$work/err"
  check "300 MiB entry line queried: status" "0:" "$?:$(cat "$work/err")"
  check "300 MiB entry line queried: given whole, then the other line" "$((17 + long + 1 + 6))" "$(wc -c < "$work/out")"
  check "300 MiB entry line queried: its start and the line after" "kassa 5000/tcp # KASSA" \
    "$(head -c 17 "$work/out")$(tail -n 1 "$work/out")"
  rm -f "$work/out"

  long_line "$services" $'echo 7/tcp\r\nkassa 5000/tcp # ' "$long" $'\r\nftp 21/tcp\r\n'
  limited /remove Kassa 2>"$work/err"
  check "300 MiB entry line removed: status" "0:" "$?:$(cat "$work/err")"
  check "300 MiB entry line removed: gone" "$(printf 'echo 7/tcp\r\nftp 21/tcp\r')" "$(cat "$services")"
}

case_tight_limits() {
  # Too little memory for its buffers: from limits too small to start the
  # program at all upwards, each run either updates the file or says it ran
  # out of memory and leaves it as it was; none aborts.
  out_of_memory=0 updated=0
  for limit in $(seq 2000 100 8000); do
    printf 'echo 7/tcp\r\n' > "$services"
    (ulimit -v "$limit"; TARNIVO_SYSTEM_DIR=$sys "$work/build/tarnivo" Kassa 4711) >/dev/null 2>"$work/err"
    status=$?
    case $status in
      127) continue ;;  # too little to start
      0) updated=$((updated + 1))
         check "limit $limit KiB: updated" "$(printf 'echo 7/tcp\r\nKassa 4711/TCP\r')" "$(cat "$services")" ;;
      1) out_of_memory=$((out_of_memory + 1))
         # Before the run knows its file, the runtime's reserve not yet had.
         check "limit $limit KiB: the reason" yes \
           "$(grep -qxF -e "Tarnivo: $services: out of memory" -e "Tarnivo: out of memory" "$work/err" && echo yes)"
         check "limit $limit KiB: file as it was" "$(printf 'echo 7/tcp\r')" "$(cat "$services")" ;;
      *) check "limit $limit KiB: no abort" "0 or 1" "$status: $(head -c 200 "$work/err")" ;;
    esac
    check "limit $limit KiB: nothing left behind" "Services" "$(ls "$sys/drivers/etc")"
  done
  echo "under tight limits: $out_of_memory runs ran out of memory, $updated updated"
  check "some limit lets it start but not have its buffers" yes "$([ "$out_of_memory" -gt 0 ] && echo yes)"
}

run_cases
finish memory
