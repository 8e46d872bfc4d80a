#!/usr/bin/env bash
# Installs the native build into a staging directory and runs it there,
# checks the manual page, and builds and lists the Debian package.
# package.sh SOURCE_DIR WORK_DIR
set -u
src=$(realpath "$1") work=$2
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"

rm -rf "$work" && mkdir -p "$work"
# A plain release build: what users get, without the sanitizers' runtimes.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF >/dev/null &&
  cmake --build "$work/build" -j "$(nproc)" >/dev/null || { echo "FAIL build"; exit 1; }
cmake --install "$work/build" --prefix "$work/stage" >/dev/null

case_rebuilt_elsewhere() {
  # Built again elsewhere, the program is the same file.
  cmake -S "$src" -B "$work/again/build" -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF >/dev/null &&
    cmake --build "$work/again/build" -j "$(nproc)" --target tarnivo >/dev/null
  check "rebuilt elsewhere: the same program" same \
    "$(cmp -s "$work/build/tarnivo" "$work/again/build/tarnivo" && echo same)"
}

case_installed() {
  check "installed" "bin/tarnivo share/doc/tarnivo/changelog.gz share/doc/tarnivo/copyright share/man/man1/tarnivo.1.gz" \
    "$(cd "$work/stage" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')"
  mkdir -p "$work/sys/drivers/etc"
  printf 'echo 7/tcp\r\n' > "$work/sys/drivers/etc/services"
  TARNIVO_SYSTEM_DIR=$work/sys "$work/stage/bin/tarnivo" Kassa 4711
  check "installed binary: status" 0 "$?"
  check "installed binary: updated" "$(printf 'echo 7/tcp\r\nKassa 4711/TCP\r')" "$(cat "$work/sys/drivers/etc/services")"
}

case_few_descriptors() {
  # No descriptor to spare: the fewest a dynamically linked program starts
  # with (with 3 the loader cannot open the C library itself, as for any
  # other program) leaves the run one, for the file; the next open fails
  # with its reason, the file untouched. Linked in, libacl and libattr ask
  # the loader for none.
  check "installed binary: loads no shared library but the C library" "libc.so.6" \
    "$(ldd "$work/stage/bin/tarnivo" | awk '$2 == "=>" { print $1 }' | tr '\n' ' ' | sed 's/ $//')"
  mkdir -p "$work/sys/drivers/etc"
  printf 'echo 7/tcp\r\nKassa 4711/TCP\r\n' > "$work/sys/drivers/etc/services"
  cp "$work/sys/drivers/etc/services" "$work/before"
  # With only standard input, output and error open, as a caller that
  # passes nothing else on (ctest passes descriptors of its own).
  spare_one() {
    local fd
    for fd in $(ls "/proc/$BASHPID/fd"); do [ "$fd" -le 2 ] || eval "exec $fd>&-"; done
    ulimit -n 4
    TARNIVO_SYSTEM_DIR=$work/sys "$work/stage/bin/tarnivo" "$@" 2>&1
  }
  err=$(spare_one Kassa 4712)
  check "one descriptor to spare: status and reason" \
    "1 Tarnivo: $work/sys/drivers/etc/services.tmp: Too many open files" "$? $err"
  check "one descriptor to spare: untouched, nothing beside" "same services" \
    "$(cmp -s "$work/before" "$work/sys/drivers/etc/services" && echo same) $(ls "$work/sys/drivers/etc")"
  err=$(spare_one /check Kassa 4711)
  check "one descriptor to spare: the check needs no more" "0 " "$? $err"
}

case_man_page() {
  man_page=$work/stage/share/man/man1/tarnivo.1.gz
  warnings=$(zcat "$man_page" | groff -ww -man -Tutf8 -z 2>&1)
  check "manual page renders without warnings" "" "$warnings"
  page=$(MANWIDTH=80 man -l "$man_page" 2>/dev/null | col -b)
  for section in SYNOPSIS DESCRIPTION "SYSTEM DIRECTORY" "EXIT STATUS" FILES EXAMPLE; do
    check "manual page has $section" 1 "$(grep -c "^$section\$" <<<"$page")"
  done

  (cd "$work/build" && cpack -G DEB >/dev/null) || check "cpack DEB" ok failed
  deb=$(ls "$work"/build/tarnivo_*.deb 2>/dev/null | head -n 1)
  check "Debian package built" yes "$([ -f "$deb" ] && echo yes)"
  if [ -f "$deb" ]; then
    echo "--- $(basename "$deb")"
    dpkg-deb -c "$deb"
    check "package name" tarnivo "$(dpkg-deb -f "$deb" Package)"
    check "package version" "${TARNIVO_VERSION:?the build gives it}" "$(dpkg-deb -f "$deb" Version)"
    check "package depends on the C library" yes "$(dpkg-deb -f "$deb" Depends | grep -q libc6 && echo yes)"
    check "package contents" \
      "./usr/bin/tarnivo ./usr/share/doc/tarnivo/changelog.gz ./usr/share/doc/tarnivo/copyright ./usr/share/man/man1/tarnivo.1.gz" \
      "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ' | sed 's/ $//')"
    # Debian's own checks: no error, no warning.
    lintian --fail-on error,warning "$deb" > "$work/lintian" 2>&1
    check "lintian: status" 0 "$?"
    check "lintian: no errors or warnings" "" "$(grep -E '^[EW]: ' "$work/lintian")"
    dpkg-deb -x "$deb" "$work/root"
    check "packaged binary stripped" "" "$(file -b "$work/root/usr/bin/tarnivo" | grep -o 'not stripped')"
    TARNIVO_SYSTEM_DIR=$work/sys "$work/root/usr/bin/tarnivo" Kassa 4712
    check "packaged binary runs" "0 Kassa 4712/TCP" "$? $(tail -n 1 "$work/sys/drivers/etc/services" | tr -d '\r')"
  fi
}

run_cases
finish package
