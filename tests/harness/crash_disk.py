"""The crash model's disk: each file's content in memory, what of it is
durable, and what is pending; the directory's names likewise."""

import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from crash_strace import *  # noqa: F401,F403


# --- The disk ---------------------------------------------------------------

class Inode:
    """A file's content in memory, what of it is durable, and what is pending."""
    count = 0

    def __init__(self, content):
        Inode.count += 1
        self.id = Inode.count
        self.memory = bytearray(content) if content is not None else None
        self.durable = bytes(content) if content is not None else None
        self.pending = []  # (offset, data) written since the last sync
        self.version = 0   # bumped on each sync, so states can be told apart

    def write(self, offset, data):
        if self.memory is None:
            raise NotUnderstood('a write to a file whose content was not known')
        if offset > len(self.memory):
            self.memory.extend(bytes(offset - len(self.memory)))
        self.memory[offset:offset + len(data)] = data
        self.pending.append((offset, bytes(data)))

    def sync(self):
        if self.memory is not None:
            self.durable = bytes(self.memory)
        self.pending = []
        self.version += 1

    def states(self):
        """Every content a crash may leave: each pending write none, in part or whole."""
        choices = []
        for _, data in self.pending:
            n = len(data)
            choices.append(sorted({0, min(1, n), n // 2, max(n - 1, 0), n}))
        if self.durable is None:
            yield None
            return
        if len(choices) <= 5:
            combos = itertools.product(*choices)
        else:
            # Too many to take all: none, all, and each write on its own in
            # each of its parts with the others whole.
            whole = [c[-1] for c in choices]
            combos = [tuple(0 for _ in choices), tuple(whole)]
            for i, c in enumerate(choices):
                for part in c[:-1]:
                    combos.append(tuple(whole[:i] + [part] + whole[i + 1:]))
        for combo in combos:
            content = bytearray(self.durable)
            for (offset, data), keep in zip(self.pending, combo):
                if keep == 0:
                    continue
                if offset > len(content):
                    content.extend(bytes(offset - len(content)))
                content[offset:offset + keep] = data[:keep]
            yield bytes(content)


class Disk:
    def __init__(self, files):
        self.memory = {name: Inode(content) for name, content in files.items()}
        self.durable = dict(self.memory)
        self.pending = []  # namespace changes since the directory's last sync

    @staticmethod
    def apply(ns, op):
        kind, a, b, inode = op
        if kind == 'create':
            ns[a] = inode
        elif kind == 'rename':
            ns.pop(a, None)
            ns[b] = inode
        elif kind == 'unlink':
            ns.pop(a, None)

    def change(self, op):
        self.apply(self.memory, op)
        self.pending.append(op)

    def sync_directory(self):
        self.durable = dict(self.memory)
        self.pending = []

    def namespaces(self):
        """Every directory a crash may leave: any subset of the pending changes."""
        n = len(self.pending)
        if n > 12:
            raise NotUnderstood('%d directory changes without a sync' % n)
        for mask in range(1 << n):
            ns = dict(self.durable)
            for i, op in enumerate(self.pending):
                if mask & (1 << i):
                    self.apply(ns, op)
            yield ns
