#!/usr/bin/env bash
# Power loss at the block level: boots Debian's kernel under QEMU with the
# host's root shared read-only, records runs of the native build through
# dm-log-writes on ext4, xfs and NTFS (ntfs-3g), and checks every state a
# power loss may leave (see replay.py), and that the same runs with their
# syncs dropped are caught. One guest for each file system and set of runs
# (guest.sh's SET; "all" where there are few cores), as CTest's
# power_loss.FS.SET tests, after
# power_loss.prepare; or all of them here, as many at once as the cores
# allow:
#   power_loss.sh SOURCE_DIR WORK_DIR          every guest
#   power_loss.sh prepare SOURCE_DIR WORK_DIR  the build and the guest's initramfs
#   power_loss.sh guest WORK_DIR FS SET        one guest, on what prepare made
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../harness/harness.sh
. "$here/../harness/harness.sh"
filesystems=(ext4 xfs ntfs) sets=(fresh aged controls)
states=${TARNIVO_POWER_LOSS_STATES:-20}
not_here() {  # a machine that cannot run it: a failure in CI, a skip elsewhere
  if [ -n "${CI:-}" ]; then echo "FAIL: $1"; exit 1; fi
  echo "SKIPPED: $1 (tests/install_deps.sh installs what it needs)"; exit 77
}
can_run() {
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
}

prepare() {  # prepare SOURCE_DIR WORK_DIR
  local src work root module path
  src=$(realpath "$1") work=$(realpath -m "$2")
  rm -rf "$work" && mkdir -p "$work/out"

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
}

# Each guest's memory.
guest_mib=2560
# What the kernel said of the last process it killed for memory, if it did.
killed_why() {
  dmesg 2>/dev/null | grep -E 'Out of memory|oom-kill' | tail -n 2 | tr '\n' ' ' || true
  echo
}

guest() {  # guest WORK_DIR FS SET [SMP]: boots it, waits for it, checks what it found
  local work=$1 fs=$2 set=$3 smp=${4:-2}
  work=$(realpath "$work")
  [ -f "$work/initramfs.gz" ] || { echo "FAIL: nothing prepared in $work (power_loss.sh prepare)"; exit 1; }
  local name=$fs-$set try status
  # Started once the machine has its memory (memory_gate.py waits for
  # it); one that the kernel kills all the same is told as that, and
  # tried once more.
  for try in 1 2; do
    rm -f "$work/out/$name".*
    python3 "$here/../harness/memory_gate.py" run "$guest_mib" \
      timeout 1500 qemu-system-x86_64 -accel tcg -m "$guest_mib" -smp "$smp" -nographic -no-reboot \
      -kernel "$kernel" -initrd "$work/initramfs.gz" \
      -append "console=ttyS0 panic=-1 quiet tarnivo_guest=$here/guest.sh tarnivo_args=$fs,$set,$work/build/tarnivo,$work/nosync.so,$states,/run/out" \
      -fsdev local,id=root,path=/,security_model=passthrough,readonly=on,multidevs=remap \
      -device virtio-9p-pci,fsdev=root,mount_tag=hostroot \
      -fsdev local,id=out,path="$work/out",security_model=passthrough \
      -device virtio-9p-pci,fsdev=out,mount_tag=out \
      > "$work/$name.console" 2>&1 &
    # However this ends, the guest ends with it.
    local qemu=$!
    trap 'kill "$qemu" 2>/dev/null' EXIT
    wait "$qemu"
    status=$?
    trap - EXIT
    grep '^memory: ' "$work/$name.console"
    # timeout passes on the signal that ended the guest: SIGKILL is the
    # kernel's, where it ran out of memory.
    [ "$status" -eq 137 ] || break
    echo "--- $name: the guest was killed (SIGKILL), try $try: $(killed_why)"
  done
  local log=$work/out/$name.log report=$work/out/$name.report
  [ -f "$log" ] || { echo "--- $name: the guest said:"; tail -n 30 "$work/$name.console"; }
  grep -q "guest: $name finished" "$log" 2>/dev/null ||
    { echo "--- $name: the guest did not finish:"; tail -n 30 "$log" 2>/dev/null; }
  check "$name: the guest finished" yes "$(grep -q "guest: $name finished" "$log" 2>/dev/null && echo yes)"
  touch "$report"
  cat "$report"
  field() { awk -v c="$1" -v f="$2" '$1 == c { for (i = 2; i <= NF; i++) if (index($i, f "=") == 1) print substr($i, length(f) + 2) }' "$report"; }
  local case scenario part
  for part in fresh aged controls; do
    [ "$set" = all ] || [ "$set" = "$part" ] || continue
    if [ "$part" = controls ]; then
      check "$fs, every sync dropped: the control is caught" yes \
        "$([ "$(field "$fs-update-fresh-nosync-all" broken)" -gt 0 ] 2>/dev/null && echo yes)"
      echo "the file's sync alone, or the directory's, dropped (broken states of all checked):"
      grep -E 'nosync-(file|dir)' "$report" | awk '{ print "  " $1, $4, $5 }'
    else
      for scenario in update removal large; do
        case=$fs-$scenario-$part
        check "$case: recorded, the run exited 0" 0 "$(field "$case" status)"
        check "$case: states checked" yes "$([ "$(field "$case" states)" -gt 0 ] 2>/dev/null && echo yes)"
        check "$case: no state breaks the promise" 0 "$(field "$case" broken)"
      done
    fi
  done
}

can_run
case ${1:-} in
  prepare) prepare "$2" "$3"; exit $? ;;
  guest) guest "$2" "$3" "$4"; finish "power_loss $3 $4"; exit $? ;;
esac
# Every guest: three at once where there are cores for them, else one
# after another, each with every core: emulated processors that outnumber
# the real ones only take turns.
work=$(realpath -m "$2")
prepare "$1" "$work" || exit 1
cores=$(nproc)
if [ "$cores" -ge 6 ]; then at_once=3 smp=2; else at_once=1 smp=$cores sets=(all); fi
start=$(date +%s%N)
for fs in "${filesystems[@]}"; do
  for set in "${sets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n; done
    (guest "$work" "$fs" "$set" "$smp"; finish "power_loss $fs $set") &
  done
done
trap 'kill $(jobs -p) 2>/dev/null' EXIT
failed=0
for pid in $(jobs -p); do wait "$pid" || failed=1; done
echo "the guests took $(( $(elapsed_ms "$start") / 1000 )) s on $cores processors ($at_once at once, $smp each)"
[ "$failed" -eq 0 ] && echo "power_loss: every guest passed"
exit "$failed"
