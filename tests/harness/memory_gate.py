#!/usr/bin/python3
"""Lets a test's big user of memory start only once the machine has the
memory for it, whatever else runs on the machine (another checkout's full
run among them):

  memory_gate.py run MIB COMMAND...   runs COMMAND (exec) once MIB can be had
  memory_gate.py hold MIB PID         returns once MIB can be had, kept for PID
  memory_gate.py release PID          gives back what PID holds

What can be had is the kernel's MemAvailable less what those admitted
before still have to take: a command admitted by `run` is counted at what
it asked less what its processes already hold (their resident memory),
a hold at the whole of it until it is given back or its process ends. One
ledger for the machine (every checkout's tests use it), changed under its
lock, so two that ask at once are admitted one after the other.

Where the machine never has enough, one that asks waits as long as others
of the ledger run, and starts once it is alone; alone, it waits up to
`alone_wait` for the rest of the machine to give memory back, then starts
all the same: never failing for want of memory, only waiting."""
import fcntl
import json
import os
import sys
import time

ledger = f"/tmp/tarnivo-memory-{os.getuid()}.json"
margin_mib = 1024  # left to everything else that runs meanwhile
alone_wait = 300


def mem_available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


def start_time(pid):
    """The process's start, so that a reused PID is not taken for it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def resident_mib(top):
    """Resident memory of `top` and every process below it."""
    parent, rss = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            parent[int(name)] = int(fields["PPid"])
            rss[int(name)] = int(fields.get("VmRSS", "0 kB").split()[0]) // 1024
        except (OSError, KeyError, ValueError):
            pass
    total = 0
    for pid in rss:
        p = pid
        while p > 1:
            if p == top:
                total += rss[pid]
                break
            p = parent.get(p, 0)
    return total


def locked(change):
    """Runs change(entries) under the ledger's lock; what it returns is kept."""
    fd = os.open(ledger, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with os.fdopen(os.dup(fd), "r+") as f:
            try:
                entries = json.load(f)
            except ValueError:
                entries = []
            live = [e for e in entries if start_time(e["pid"]) == e["start"]]
            kept, result = change(live)
            f.seek(0)
            f.truncate()
            json.dump(kept, f)
            return result
    finally:
        os.close(fd)


def owed_mib(entry):
    if entry["kind"] == "hold":
        return entry["mib"]
    return max(0, entry["mib"] - resident_mib(entry["pid"]))


def admit(mib, pid, kind):
    began = time.monotonic()
    told = False
    while True:
        def decide(live):
            available = mem_available_mib() - sum(owed_mib(e) for e in live)
            alone = not live
            if available >= mib + margin_mib or (alone and time.monotonic() - began >= alone_wait):
                return live + [{"pid": pid, "start": start_time(pid), "mib": mib, "kind": kind}], \
                    (True, available, len(live))
            return live, (False, available, len(live))
        ok, available, others = locked(decide)
        if ok:
            if told:
                print(f"memory: {mib} MiB had after {time.monotonic() - began:.0f} s "
                      f"({available} MiB to be had, {others} others admitted)", flush=True)
            return
        if not told:
            print(f"memory: waiting for {mib} MiB and {margin_mib} beside: {available} MiB to be had, "
                  f"{others} others admitted", flush=True)
            told = True
        time.sleep(1)


def main(argv):
    if len(argv) >= 4 and argv[1] == "run":
        admit(int(argv[2]), os.getpid(), "run")
        os.execvp(argv[3], argv[3:])
    if len(argv) == 4 and argv[1] == "hold":
        admit(int(argv[2]), int(argv[3]), "hold")
        return 0
    if len(argv) == 3 and argv[1] == "release":
        pid = int(argv[2])
        locked(lambda live: ([e for e in live if e["pid"] != pid], None))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
