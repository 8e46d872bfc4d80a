#!/usr/bin/python3
"""Reads a dm-log-writes log and checks the states a power loss could have
left on the disk while it was written: each state built from the image as
it was before (a copy, thrown away after), mounted, and its services file
compared with the old and the new one. Prints one line of counts.

    replay.py --fs FS --case NAME --log LOG --before IMAGE --old FILE --new FILE
              --status STATUS --states N --work DIR

The log, as the kernel's dm-log-writes writes it: a super block at sector
0 (magic, version, number of entries, sector size), then from the second
sector on each entry in a sector of its own (the sector it wrote, how many,
its flags, the length of its data; a mark's text follows in the same
sector), followed by the data it wrote, if any. Writes are logged once a
flush has put them on the disk, in the order they completed.

The states: the disk at every flush or FUA write; and within each stretch
of writes after one, what a cache may have kept of them: every prefix, a
few random subsets, and writes of several pages torn at 4 KiB. Within the
bound, sampled evenly. A state counts as after the run's end (status 0:
the new file) where every entry up to the mark "done" is on the disk."""
import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import time

FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
MAGIC = 0x6A736677736872
PAGE = 4096

parser = argparse.ArgumentParser()
for name in ("fs", "case", "log", "before", "old", "new", "work"):
    parser.add_argument("--" + name, required=True)
parser.add_argument("--status", type=int, required=True)
parser.add_argument("--states", type=int, default=60)
parser.add_argument("--seed", type=int, default=33)
args = parser.parse_args()


class Entry:
    def __init__(self, index, sector, count, flags, offset, size, mark):
        self.index, self.sector, self.count, self.flags = index, sector, count, flags
        self.offset, self.size, self.mark = offset, size, mark


def read_log(path):
    with open(path, "rb") as f:
        log = f.read()
    magic, version, count, sector_size = struct.unpack_from("<QQQI", log, 0)
    if magic != MAGIC or version != 1:
        sys.exit(f"{path}: not a dm-log-writes log (magic {magic:#x}, version {version})")
    entries, at = [], sector_size
    for index in range(count):
        sector, sectors, flags, length = struct.unpack_from("<QQQQ", log, at)
        mark = log[at + 32:at + 32 + length].decode() if flags & MARK else None
        size = 0 if flags & (DISCARD | MARK) else sectors * sector_size
        entries.append(Entry(index, sector, sectors, flags, at + sector_size, size, mark))
        at += sector_size + size
    return log, entries, sector_size


log, entries, sector_size = read_log(args.log)
marks = {e.mark: e.index for e in entries if e.mark}
if "start" not in marks or "done" not in marks:
    sys.exit(f"{args.case}: the log holds no marks start and done: {sorted(marks)}")
start, done = marks["start"], marks["done"]
old = open(args.old, "rb").read()
new = open(args.new, "rb").read()


def write(image, entry, pages=None):
    """Puts an entry's data on the image; `pages`, where given, are the only
    4 KiB pieces of it that reach the disk."""
    data = log[entry.offset:entry.offset + entry.size]
    at = entry.sector * sector_size
    if pages is None:
        image.seek(at)
        image.write(data)
        return
    for page in pages:
        image.seek(at + page * PAGE)
        image.write(data[page * PAGE:(page + 1) * PAGE])


# The states, as (what they show, base, extra): the entries before `base`
# all on the disk, then `extra`, each (entry, pages or None), on top.
random.seed(args.seed)
points = [e.index for e in entries if e.flags & (FLUSH | FUA) and e.index >= start]
# The disk as it was at the run's start, and as it was when it had ended:
# what was logged before the mark "done" was on the disk by then.
candidates, fixed = [], [("the run's start", start, []), ("the run's end", done + 1, [])]
for p in points:
    fixed.append((f"flush {p}", p + 1, []))
bounds = points + [len(entries)]
for p, q in zip([start] + points, bounds):
    writes = [e for e in entries[p + 1:q] if e.size]
    for k in range(1, len(writes)):
        candidates.append((f"after {p}, {k} of {len(writes)} writes", p + 1, [(w, None) for w in writes[:k]]))
    for n in range(2 if len(writes) > 1 else 0):
        chosen = [w for w in writes if random.random() < 0.5]
        candidates.append((f"after {p}, a subset of {len(writes)} writes", p + 1, [(w, None) for w in chosen]))
    for k, w in enumerate(writes):
        pages = w.size // PAGE
        if pages > 1:
            kept = sorted(random.sample(range(pages), random.randint(1, pages - 1)))
            candidates.append((f"after {p}, write {k} torn", p + 1, [(x, None) for x in writes[:k]] + [(w, kept)]))
budget = max(args.states - len(fixed), 0)
if len(fixed) > args.states:
    fixed = [fixed[round(i * (len(fixed) - 1) / (args.states - 1))] for i in range(args.states)]
    budget = 0
states = fixed + (random.sample(candidates, budget) if len(candidates) > budget else candidates)
states.sort(key=lambda s: s[1])

shutil.rmtree(args.work, ignore_errors=True)
os.makedirs(args.work)
base_image = os.path.join(args.work, "base.img")
subprocess.run(["cp", "--sparse=always", args.before, base_image], check=True)


def sh(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def mount(image, directory):
    if args.fs == "ntfs":
        return sh("ntfs-3g", image, directory).returncode == 0
    options = "loop,nouuid" if args.fs == "xfs" else "loop"
    return sh("mount", "-t", args.fs, "-o", options, image, directory).returncode == 0


def unmount(image, directory):
    sh("umount", directory)
    if args.fs == "ntfs":
        # ntfs-3g on a file goes on writing it for a moment after umount.
        for _ in range(100):
            if sh("pgrep", "-f", f"ntfs-3g {image} ").returncode != 0:
                break
            time.sleep(0.05)


def check(number, image, after_exit):
    """What the state at `image` shows, as a dict of facts."""
    directory = os.path.join(args.work, f"m{number}")
    os.makedirs(directory)
    facts = {"after_exit": after_exit, "repaired": False, "mounted": mount(image, directory)}
    if not facts["mounted"] and args.fs == "ntfs":
        # ntfs-3g refuses a volume whose records and their mirror differ,
        # until ntfsfix (or Windows' own check) has run.
        facts["repaired"] = True
        sh("ntfsfix", image)
        facts["mounted"] = mount(image, directory)
    if facts["mounted"]:
        try:
            etc = os.path.join(directory, "drivers", "etc")
            names = os.listdir(etc) if os.path.isdir(etc) else []
            found = [n for n in names if n.lower() == "services"]
            facts["names"] = len(found)
            facts["tmp"] = sum(1 for n in names if n.lower() == "services.tmp")
            facts["fuse_hidden"] = sum(1 for n in names if n.startswith(".fuse_hidden"))
            content = open(os.path.join(etc, found[0]), "rb").read() if len(found) == 1 else None
            facts["content"] = "old" if content == old else "new" if content == new else "other"
        except OSError as e:
            # Mounted, but the file system cannot give what it holds.
            facts.update(names=1, tmp=0, fuse_hidden=0, content="other", error=str(e))
        finally:
            unmount(image, directory)
    os.remove(image)
    return facts


applied = start
image = open(base_image, "r+b")
for e in entries[:start]:
    if e.size:
        write(image, e)
jobs = []
with concurrent.futures.ThreadPoolExecutor(max_workers=max(os.cpu_count() or 1, 1)) as pool:
    for number, (what, base, extra) in enumerate(states):
        for e in entries[applied:base]:
            if e.size:
                write(image, e)
        applied = max(applied, base)
        image.flush()
        state = os.path.join(args.work, f"s{number}.img")
        subprocess.run(["cp", "--sparse=always", base_image, state], check=True)
        with open(state, "r+b") as s:
            for e, pages in extra:
                write(s, e, pages)
        jobs.append((what, pool.submit(check, number, state, base > done)))
    results = [(what, job.result()) for what, job in jobs]
image.close()

counts = {k: 0 for k in ("old", "new", "torn", "lost", "two_names", "old_after_exit", "unmountable",
                         "repaired", "tmp_left", "fuse_hidden")}
for what, facts in results:
    if facts["repaired"]:
        counts["repaired"] += 1
    if not facts["mounted"]:
        counts["unmountable"] += 1
        print(f"# {args.case}: {what}: will not mount", file=sys.stderr)
        continue
    counts["tmp_left"] += facts["tmp"] > 0
    counts["fuse_hidden"] += facts["fuse_hidden"] > 0
    if facts["names"] == 0:
        counts["lost"] += 1
    elif facts["names"] > 1:
        counts["two_names"] += 1
    elif facts["content"] == "other":
        counts["torn"] += 1
    elif facts["content"] == "old" and facts["after_exit"] and args.status == 0:
        counts["old_after_exit"] += 1
    else:
        counts[facts["content"]] += 1
    if facts["names"] != 1 or facts["content"] == "other" or \
            (facts["content"] == "old" and facts["after_exit"] and args.status == 0):
        print(f"# {args.case}: {what}: {facts}", file=sys.stderr)
# Unmountable: on ext4 and xfs as the state is, on NTFS even after ntfsfix.
broken = counts["torn"] + counts["lost"] + counts["two_names"] + counts["old_after_exit"] + counts["unmountable"]
print(f"{args.case} status={args.status} entries={len(entries)} states={len(results)} broken={broken} " +
      " ".join(f"{k}={v}" for k, v in counts.items()), flush=True)
