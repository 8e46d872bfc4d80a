"""The crash model's reading of strace's lines (strace -f -y -xx): each
call, its arguments and result; what it cannot read faithfully, NotUnderstood."""

import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


class NotUnderstood(Exception):
    """The trace holds something the model cannot replay faithfully."""


# --- Reading strace's lines -------------------------------------------------

LINE = re.compile(r'^(\d+)\s+([a-z_0-9]+)\((.*)\)\s+=\s+(-?\d+|\?)(<[^>]*>)?(?:\s+(\S+).*)?$')
UNFINISHED = re.compile(r'^(\d+)\s+(.*?)\s*<unfinished \.\.\.>$')
RESUMED = re.compile(r'^(\d+)\s+<\.\.\. ([a-z_0-9]+) resumed>(.*)$')
ESCAPE = re.compile(r'\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)')
SIMPLE_ESCAPES = {'n': 10, 't': 9, 'r': 13, 'v': 11, 'f': 12, '"': 34, '\\': 92}


def unescape(text):
    """strace's C-style string text as bytes."""
    out = bytearray()
    pos = 0
    for m in ESCAPE.finditer(text):
        out += text[pos:m.start()].encode('latin-1')
        e = m.group(1)
        if e[0] == 'x':
            out.append(int(e[1:], 16))
        elif e[0].isdigit():
            out.append(int(e, 8))
        elif e in SIMPLE_ESCAPES:
            out.append(SIMPLE_ESCAPES[e])
        else:
            raise NotUnderstood('escape \\' + e)
        pos = m.end()
    out += text[pos:].encode('latin-1')
    return bytes(out)


def split_args(text):
    """Top-level arguments, keeping quoted strings, brackets and fd paths whole."""
    args, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == '\\' else 1
        elif c in '[{(<':
            depth += 1
        elif c in ']})>':
            depth -= 1
        elif c == ',' and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


class Call:
    def __init__(self, pid, name, args_text, ret, ret_path, raw):
        self.pid, self.name, self.args_text, self.ret, self.ret_path, self.raw = \
            pid, name, args_text, ret, ret_path, raw
        self._args = None

    @property
    def args(self):
        # Split only when needed: most calls of a trace are passed over.
        if self._args is None:
            self._args = split_args(self.args_text)
        return self._args


def parse(text):
    calls, pending = [], {}
    for raw in text.splitlines():
        m = UNFINISHED.match(raw)
        if m:
            pending[m.group(1)] = m.group(2)
            continue
        m = RESUMED.match(raw)
        if m:
            head = pending.pop(m.group(1), None)
            if head is None:
                raise NotUnderstood('resumed without a start: ' + raw[:120])
            raw = m.group(1) + ' ' + head + m.group(3)
        m = LINE.match(raw)
        if not m:
            continue  # signals, exits, and calls that never returned
        pid, name, args, ret, ret_path = m.group(1, 2, 3, 4, 5)
        calls.append(Call(pid, name, args, ret, ret_path, raw))
    return calls


def string_arg(arg):
    if not arg.startswith('"'):
        raise NotUnderstood('not a string: ' + arg[:60])
    if arg.endswith('"...'):
        raise NotUnderstood('string cut short; record with a larger -s')
    return unescape(arg[1:-1])


def fd_arg(arg):
    """(number, path) of an fd argument as -y shows it."""
    m = re.match(r'^(-?\d+|AT_FDCWD)(?:<(.*)>(?:\(deleted\))?)?$', arg, re.S)
    if not m:
        raise NotUnderstood('not a descriptor: ' + arg[:60])
    path = unescape(m.group(2)) if m.group(2) is not None else None
    return m.group(1), path
