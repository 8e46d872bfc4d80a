#!/usr/bin/env bash
# Power loss at the block level: boots Debian's kernel under QEMU with the
# host's root shared read-only, records runs of the native build through
# dm-log-writes on ext4, xfs and NTFS (ntfs-3g), and checks every state a
# power loss may leave (see replay.py), and that the same runs with their
# syncs dropped are caught. One guest per file system, at once.
# power_loss.sh SOURCE_DIR WORK_DIR [STATES_PER_RUN]
set -u
src=$(realpath "$1") work=$(realpath -m "$2") states=${3:-20}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../harness.sh
. "$here/../harness.sh"
not_here() {  # a machine that cannot run it: a failure in CI, a skip elsewhere
  if [ -n "${CI:-}" ]; then echo "FAIL: $1"; exit 1; fi
  echo "SKIPPED: $1 (tests/install_deps.sh installs what it needs)"; exit 77
}
[ "$(id -u)" -eq 0 ] || not_here "the guest shares the host's root as root"
for tool in qemu-system-x86_64 busybox cpio cc cmake; do
  command -v "$tool" >/dev/null || not_here "$tool is not installed"
done
kernel=$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || not_here "no Debian kernel image (linux-image-amd64)"
version=${kernel#/boot/vmlinuz-}
[ -f "/lib/modules/$version/kernel/drivers/md/dm-log-writes.ko" ] || not_here "$version has no dm-log-writes"
for tool in mkfs.ext4 mkfs.xfs mkntfs ntfs-3g ntfsfix dmsetup losetup python3; do
  command -v "$tool" >/dev/null || not_here "$tool is not installed"
done

rm -rf "$work" && mkdir -p "$work/out"
qemus=()
trap 'for q in "${qemus[@]}"; do kill "$q" 2>/dev/null; done; wait 2>/dev/null' EXIT

# What users run: a release build, without the sanitizers' runtimes, so
# that the control's preloaded library can stand in for its syncs.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF >/dev/null &&
  cmake --build "$work/build" -j "$(nproc)" --target tarnivo >/dev/null || { echo "FAIL build"; exit 1; }
cc -O2 -shared -fPIC -o "$work/nosync.so" "$here/nosync.c" -ldl || { echo "FAIL the control's library"; exit 1; }

# A small initramfs: busybox, and the modules that mount the host's root.
root=$work/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,newroot,mods}
cp /bin/busybox "$root/bin/busybox"
cp "$here/init" "$root/init" && chmod +x "$root/init"
: > "$root/modules"
for module in virtio_pci 9pnet_virtio 9p; do
  modprobe -S "$version" -D "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r path; do
  cp "$path" "$root/mods/" && basename "$path" >> "$root/modules"
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"

# All three at once where there are cores for them, else one after
# another, each with every core: emulated processors that outnumber the
# real ones only take turns.
cores=$(nproc)
if [ "$cores" -ge 6 ]; then at_once=3 smp=2; else at_once=1 smp=$cores; fi
start=$(date +%s%N)
for fs in ext4 xfs ntfs; do
  timeout 1500 qemu-system-x86_64 -accel tcg -m 2560 -smp "$smp" -nographic -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet tarnivo_guest=$here/guest.sh tarnivo_args=$fs,$work/build/tarnivo,$work/nosync.so,$states,/run/out" \
    -fsdev local,id=root,path=/,security_model=passthrough,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=root,mount_tag=hostroot \
    -fsdev local,id=out,path="$work/out",security_model=passthrough \
    -device virtio-9p-pci,fsdev=out,mount_tag=out \
    > "$work/$fs.console" 2>&1 &
  qemus+=($!)
  [ "$at_once" -gt 1 ] || wait "$!"
done
wait "${qemus[@]}"
echo "the guests took $(( $(elapsed_ms "$start") / 1000 )) s on $cores processors ($at_once at once, $smp each)"

for fs in ext4 xfs ntfs; do
  [ -f "$work/out/$fs.log" ] || { echo "--- $fs: the guest said:"; tail -n 30 "$work/$fs.console"; }
  grep -q "guest: $fs finished" "$work/out/$fs.log" 2>/dev/null ||
    { echo "--- $fs: the guest did not finish:"; tail -n 30 "$work/out/$fs.log" 2>/dev/null; }
  check "$fs: the guest finished" yes "$(grep -q "guest: $fs finished" "$work/out/$fs.log" 2>/dev/null && echo yes)"
  report=$work/out/$fs.report
  touch "$report"
  cat "$report"
  field() { awk -v c="$1" -v f="$2" '$1 == c { for (i = 2; i <= NF; i++) if (index($i, f "=") == 1) print substr($i, length(f) + 2) }' "$report"; }
  for scenario in update removal large; do
    for variant in fresh aged; do
      case=$fs-$scenario-$variant
      check "$case: recorded, the run exited 0" 0 "$(field "$case" status)"
      check "$case: states checked" yes "$([ "$(field "$case" states)" -gt 0 ] 2>/dev/null && echo yes)"
      check "$case: no state breaks the promise" 0 "$(field "$case" broken)"
    done
  done
  check "$fs, every sync dropped: the control is caught" yes \
    "$([ "$(field "$fs-update-fresh-nosync-all" broken)" -gt 0 ] 2>/dev/null && echo yes)"
done
echo "the file's sync alone, or the directory's, dropped (broken states of all checked):"
cat "$work"/out/*.report | grep -E 'nosync-(file|dir)' | awk '{ print "  " $1, $4, $5 }'
finish power_loss
