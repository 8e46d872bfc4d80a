#!/usr/bin/python3
"""Holds the byte that runs of Tarnivo lock, as another run would:
hold_lock.py FILE SECONDS. Prints "held" once it holds it."""
import fcntl
import sys
import time

with open(sys.argv[1], "r+b") as f:
    # A record lock on the byte conflicts with the runs' own locks of it.
    fcntl.lockf(f, fcntl.LOCK_EX, 1, 1 << 62)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))
