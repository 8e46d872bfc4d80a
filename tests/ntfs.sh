#!/usr/bin/env bash
# The native build on a real NTFS volume, mounted with ntfs-3g (FUSE, so
# as root): the file's own security descriptor and Windows attributes are
# kept byte for byte, a read-only file is refused, and a volume too small
# for the new file fails with the old one whole. ntfs.sh TARNIVO WORK_DIR
set -u
if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    # A contributor's own ctest skips it; CI, as root, never does.
    [ -n "${CI:-}" ] && { echo "FAIL: mounting an NTFS volume needs root (or sudo)"; exit 1; }
    echo "SKIP: mounting an NTFS volume needs root (or sudo)"
    exit 77
  fi
  exec sudo -n bash "$0" "$@"
fi
tarnivo=$(realpath "$1") work=$(realpath -m "$2")
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
for tool in mkntfs ntfs-3g python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (run tests/install_deps.sh)"; exit 1; }
done
mnt=$work/mnt
umount "$mnt" 2>/dev/null
rm -rf "$work" && mkdir -p "$mnt"
truncate -s 64M "$work/volume"
mkntfs -F -f -q "$work/volume" >/dev/null 2>&1 || { echo "FAIL: mkntfs"; exit 1; }
ntfs-3g "$work/volume" "$mnt" || { echo "FAIL: ntfs-3g could not mount the volume"; exit 1; }
trap 'umount "$mnt" 2>/dev/null; rm -rf "$work"' EXIT
etc=$mnt/drivers/etc
services=$etc/Services
mkdir -p "$etc"
run() { TARNIVO_SYSTEM_DIR=$mnt "$tarnivo" "$@" 2>"$work/err"; }
beside() { (cd "$etc" && ls | tr '\n' ' '); }
# Reads or sets an attribute that ntfs-3g gives but does not list, in hex.
xattr() { python3 -c 'import os, sys
if len(sys.argv) > 3: os.setxattr(sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]))
else: print(os.getxattr(sys.argv[1], sys.argv[2]).hex())' "$@"; }

case_own_acl() {
  # An ACL of its own: Everyone may read (0x1200a9), where a new file gets
  # full control (0x1f01ff) from its directory; hidden, system, archive.
  printf 'echo 7/tcp\r\nkassa 5000/tcp\r\n' > "$services"
  inherited=$(xattr "$services" system.ntfs_acl)
  xattr "$services" system.ntfs_acl "${inherited//ff011f00/a9001200}"
  xattr "$services" system.ntfs_attrib_be 00000026
  acl=$(xattr "$services" system.ntfs_acl)
  check "the file has an ACL of its own" yes "$([ "$acl" != "$inherited" ] && echo yes)"
  run Kassa 4711
  check "update: status" "0:" "$?:$(cat "$work/err")"
  check "update: the entry" "$(printf 'echo 7/tcp\r\nKassa 4711/TCP\r')" "$(cat "$services")"
  check "update: the security descriptor kept byte for byte" "$acl" "$(xattr "$services" system.ntfs_acl)"
  check "update: hidden, system and archive kept" 00000026 "$(xattr "$services" system.ntfs_attrib_be)"
  check "update: nothing beside" "Services " "$(beside)"
  run /remove Kassa
  check "removal: status" "0:" "$?:$(cat "$work/err")"
  check "removal: the security descriptor kept" "$acl" "$(xattr "$services" system.ntfs_acl)"
  check "removal: the attributes kept" 00000026 "$(xattr "$services" system.ntfs_attrib_be)"
}

case_read_only() {
  # Read-only, as Windows marks it: refused at once, as by Tarnivo.exe.
  printf 'echo 7/tcp\r\n' > "$services"
  xattr "$services" system.ntfs_attrib_be 00000021
  cp "$services" "$work/before"
  reference=$(time_ms run /check Kassa 4711)
  start=$(date +%s%N)
  run Kassa 4711
  status=$?
  check "read-only: status, at once" "1 yes" \
    "$status $(not_waited "$(elapsed_ms "$start")" "$reference")"
  check "read-only: the reason" "Tarnivo: $services: read-only" "$(cat "$work/err")"
  check "read-only: untouched" same "$(cmp -s "$services" "$work/before" && echo same)"
  check "read-only: nothing beside" "Services " "$(beside)"
  xattr "$services" system.ntfs_attrib_be 00000020
}

case_full_volume() {
  # A volume too small for the new file beside the old one.
  awk 'BEGIN { for (i = 0; i < 1300000; i++) printf "service%07d  %d/tcp\r\n", i, i % 65536 }' > "$services"
  cp "$services" "$work/before"
  run Kassa 4711
  check "volume full: status" 1 "$?"
  check "volume full: the reason" "Tarnivo: $services.tmp: No space left on device" "$(cat "$work/err")"
  check "volume full: the file whole" same "$(cmp -s "$services" "$work/before" && echo same)"
  check "volume full: nothing beside" "Services " "$(beside)"
}

run_cases
finish ntfs
