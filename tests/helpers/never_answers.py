#!/usr/bin/env python3
"""Holds up every open of one name in a folder, as a file system that never
answers does: a fanotify permission event for it is never answered, and
every other open is allowed. Prints "ready" once the mark is set, and holds
until it is killed. Needs CAP_SYS_ADMIN; exits 77 where fanotify is refused.

    never_answers.py FOLDER NAME
"""
import ctypes
import os
import struct
import sys

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x00010000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ALLOW = 0x01
AT_FDCWD = -100
METADATA = struct.Struct("IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid

folder, name = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
group = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY | getattr(os, "O_LARGEFILE", 0))
if group < 0:
    print("fanotify refused:", os.strerror(ctypes.get_errno()), file=sys.stderr)
    sys.exit(77)
if libc.fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.encode()) != 0:
    print("fanotify mark refused:", os.strerror(ctypes.get_errno()), file=sys.stderr)
    sys.exit(77)
print("ready", flush=True)

held = []  # the events never answered, kept open so that they stay so
while True:
    data = os.read(group, 4096)
    at = 0
    while at + METADATA.size <= len(data):
        length, _, _, _, _, fd, _ = METADATA.unpack_from(data, at)
        at += length
        if fd < 0:
            continue
        opened = os.readlink("/proc/self/fd/%d" % fd)
        if os.path.basename(opened) == name:
            held.append(fd)
            print("holding", opened, flush=True)
            continue
        os.write(group, struct.pack("iI", fd, FAN_ALLOW))
        os.close(fd)
