#!/usr/bin/env python3
"""A user who may create files in a folder, and does so against a script.

planter.py CONTENT STOP DIR...

Until STOP exists (or a minute is over), every file that appears in a
DIR is put aside at once by a new file of the planter's own under the same
name, holding CONTENT (printf's escapes not applied: bytes as given). A
program that writes the name it opened goes on writing the file put aside,
and whoever opens the name afterwards reads CONTENT: what a user who wins
the race for a name in a shared temporary folder makes a script read.
"""
import os
import sys
import time

content, stop, dirs = sys.argv[1].encode(), sys.argv[2], sys.argv[3:]
planted = set()
deadline = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < deadline:
    for d in dirs:
        try:
            names = os.listdir(d)
        except OSError:
            continue
        for name in names:
            path = os.path.join(d, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if not os.path.isfile(path) or (st.st_dev, st.st_ino) in planted:
                continue
            fresh = os.path.join(d, ".planted-" + name)
            with open(fresh, "wb") as f:
                f.write(content)
            os.replace(fresh, path)
            planted.add((os.lstat(path).st_dev, os.lstat(path).st_ino))
    time.sleep(0.001)
