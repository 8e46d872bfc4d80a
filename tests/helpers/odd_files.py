#!/usr/bin/python3
"""Writes COUNT services files of odd bytes into DIR, the same ones on every
run: lone CRs, CR CR LF, NUL, 0x1A, bytes beyond ASCII, the service's lines
in several forms, and last lines without a LF. odd_files.py DIR COUNT"""
import os
import random
import sys

directory, count = sys.argv[1], int(sys.argv[2])
random.seed(19)
pieces = [b"echo 7/tcp", b"kassa 5000/tcp # alt", b"KASSA\t5/udp", b"kassa", b"  kassa 1/tcp  ",
          b"kassandra 4700/tcp", b"# kassa", b"", b"x\r", b"a\rb", b"\x00nul\x00", b"ctrl-z \x1a",
          b"k\xe4sse 9/tcp", b"\xff\x80\xe4 high", b"lone cr at end\r\r", b"\r"]
ends = [b"\n", b"\r\n", b"\r\r\n", b"\r"]
os.makedirs(directory, exist_ok=True)
for n in range(count):
    lines = [random.choice(pieces) + random.choice(ends) for _ in range(random.randint(0, 12))]
    content = b"".join(lines)
    if lines and random.random() < 0.4:
        content = content.rstrip(b"\n")  # a last line without a LF
    with open(os.path.join(directory, "%02d" % n), "wb") as f:
        f.write(content)
