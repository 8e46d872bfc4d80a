#!/bin/bash
# In the guest, as root, on the host's root read-only: records runs of the
# native build through dm-log-writes on one file system, then checks every
# state a power loss may leave (replay.py). guest.sh FS SET TARNIVO NOSYNC_SO
# STATES OUT, where SET is fresh or aged (the update, the removal and a
# large file's update, on a fresh file system or an aged one), controls
# (the update with its syncs dropped) or all three: results as lines in
# OUT/FS-SET.report, what happened in OUT/FS-SET.log.
set -u
fs=$1 set=$2 tarnivo=$3 nosync=$4 states=$5 out=$6
here=$(dirname "$0")
exec >>"$out/$fs-$set.log" 2>&1
work=/run/power-loss live=/run/live
mkdir -p "$work" "$live"
echo "guest: $(uname -r), $(nproc) processors, $fs, $set"
for module in loop dm_mod dm_log_writes ext4 xfs fuse; do modprobe "$module" 2>/dev/null; done

case $fs in
  ext4) size=64M mkfs=(mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0) ;;
  xfs) size=320M mkfs=(mkfs.xfs -q -f) ;;
  ntfs) size=64M mkfs=(mkntfs -q -F -f) ;;
esac
mount_live() {  # mount_live DEVICE DIR
  if [ "$fs" = ntfs ]; then ntfs-3g "$1" "$2"; else mount -t "$fs" "$1" "$2"; fi
}

settle() {  # settle DEVICE: until no ntfs-3g has it open, for at most 10 s
  local i
  for i in $(seq 200); do pgrep -f "ntfs-3g $1 " >/dev/null || return 0; sleep 0.05; done
}

lines() {  # lines COUNT: a services file with Kassa's entry in the middle, CR LF
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) {
    if (i == int(n / 2)) printf "kassa            5000/tcp    # Kassa\r\n"
    printf "s%07d  %d/tcp  a%d\r\n", i, i % 65536, i } }'
}

# record NAME VARIANT NOSYNC ARGS...: one recorded run, then its states.
record() {
  local name=$1 variant=$2 mode=$3 status
  shift 3
  local case=$fs-$name-$variant${mode:+-nosync-$mode}
  # What a state's check left mounted, if anything, goes first.
  awk -v w="$work" 'index($2, w) == 1 { print $2 }' /proc/mounts | xargs -r umount -l
  rm -rf "${work:?}"/* && mkdir -p "$work/etc"
  truncate -s "$size" "$work/data.img"
  truncate -s 512M "$work/log.img"
  local data log
  data=$(losetup -f --show "$work/data.img") log=$(losetup -f --show "$work/log.img")
  "${mkfs[@]}" "$data" >/dev/null 2>&1 || { echo "$case: mkfs failed"; return 1; }
  mount_live "$data" $live || { echo "$case: mount failed"; return 1; }
  mkdir -p $live/drivers/etc
  if [ "$variant" = aged ]; then
    # Files made and removed first: the run's files take space others had.
    local i
    for i in $(seq 1 120); do head -c $((RANDOM * 8)) /dev/urandom > "$live/drivers/etc/f$i"; done
    for i in $(seq 1 2 120); do rm "$live/drivers/etc/f$i"; done
    mkdir $live/gone && cp $live/drivers/etc/f2 $live/gone/ && rm -r $live/gone
  fi
  if [ "$name" = large ]; then lines 200000; else lines 300; fi > $live/drivers/etc/Services
  cp "$live/drivers/etc/Services" "$work/old"
  umount "$live"
  settle "$data"
  losetup -d "$data"
  cp --sparse=always "$work/data.img" "$work/before.img"
  data=$(losetup -f --show "$work/data.img")
  dmsetup create lw --table "0 $(blockdev --getsz "$data") log-writes $data $log" &&
    dmsetup mknodes lw || { echo "$case: dm-log-writes failed"; return 1; }
  mount_live /dev/mapper/lw $live || { echo "$case: mount through the log failed"; return 1; }
  dmsetup message lw 0 mark start
  if [ -n "$mode" ]; then
    TARNIVO_SYSTEM_DIR=$live NOSYNC=$mode LD_PRELOAD=$nosync "$tarnivo" "$@"
  else
    TARNIVO_SYSTEM_DIR=$live "$tarnivo" "$@"
  fi
  status=$?
  dmsetup message lw 0 mark done
  cp "$live/drivers/etc/Services" "$work/new"
  umount "$live"
  # ntfs-3g may still be writing what umount asked of it.
  settle /dev/mapper/lw
  dmsetup remove lw
  losetup -d "$data" "$log"
  echo "$case: the run exited $status, $(date +%s)"
  python3 "$here/replay.py" --fs "$fs" --case "$case" --log "$work/log.img" --before "$work/before.img" \
    --old "$work/old" --new "$work/new" --status "$status" --states "$states" --work "$work/states" \
    >> "$out/$fs-$set.report"
}

for part in fresh aged controls; do
  [ "$set" = all ] || [ "$set" = "$part" ] || continue
  case $part in
    fresh | aged)
      record update "$part" "" Kassa 4711
      record removal "$part" "" /remove Kassa
      record large "$part" "" Kassa 4711 ;;
    # The controls: the same update with the syncs dropped, all and each alone.
    controls) for mode in all file dir; do record update fresh "$mode" Kassa 4711; done ;;
  esac
done
echo "guest: $fs-$set finished"
