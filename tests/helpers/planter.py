#!/usr/bin/env python3
"""A user who may create files in a folder, and wins every race for them.

planter.py CONTENT STOP DIR...

Until STOP exists (or ten minutes are over), whoever opens a file in a
DIR that has been written to, and that the planter has not had yet, opens
it holding CONTENT (bytes as given) instead: what a user who wins the race
for a name in a shared temporary folder makes a script read.

It wins by construction, never by speed: the kernel holds each open of a
file in a DIR until the planter has answered it (fanotify's permission
events, as an oplock on Windows holds another's open for its owner), and
the planter writes CONTENT over a file that was written before it lets
the open through. A file's first open, the one that creates it, finds it
empty and goes through. Once the marks stand, the planter makes STOP.ready,
so that nothing starts before it watches. It needs root (CAP_SYS_ADMIN),
and fails, saying why, where the kernel gives no such events.
"""
import ctypes
import os
import select
import struct
import sys
import time

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ALLOW = 0x1
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")  # struct fanotify_event_metadata
RESPONSE = struct.Struct("iI")    # struct fanotify_response

content, stop, dirs = sys.argv[1].encode(), sys.argv[2], sys.argv[3:]
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


def fail(what):
    err = ctypes.get_errno()
    sys.exit(f"planter.py: {what}: {os.strerror(err)}")


fan = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDWR | os.O_LARGEFILE)
if fan < 0:
    fail("fanotify_init")
for d in dirs:
    if libc.fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, d.encode()) < 0:
        fail(f"fanotify_mark {d}")
open(stop + ".ready", "w").close()

planted = set()
deadline = time.monotonic() + 600
while not os.path.exists(stop) and time.monotonic() < deadline:
    if not select.select([fan], [], [], 0.05)[0]:
        continue
    events = os.read(fan, 4096)
    offset = 0
    while offset < len(events):
        length, _, _, _, _, fd, _ = EVENT.unpack_from(events, offset)
        offset += length
        if fd < 0:
            continue
        try:
            st = os.fstat(fd)
            key = (st.st_dev, st.st_ino)
            if os.path.stat.S_ISREG(st.st_mode) and st.st_size > 0 and key not in planted:
                os.pwrite(fd, content, 0)
                os.ftruncate(fd, len(content))
                planted.add(key)
        finally:
            # Every open held is let through, whatever became of the look.
            os.write(fan, RESPONSE.pack(fd, FAN_ALLOW))
            os.close(fd)
print(f"planter.py: {len(planted)} files planted")
