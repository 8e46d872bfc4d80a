#!/usr/bin/env python3
"""Every state a power loss may leave, from a run's real system calls.

The run is recorded with `strace -f -y -xx`. The calls that touch the
services directory are replayed into a model of the disk that keeps apart
what is only in memory and what is durable:

  - data written to a file since its last fsync may be lost, or be on the
    disk only in part (each pending write: none, a prefix, or all of it);
  - a create, rename or unlink not yet followed by an fsync of the
    directory may be lost (any subset of them, in their order);
  - a file's data and its name are independent: a rename may reach the
    disk before the data of the file it moves.

After every call, each such state is built and the services path read in
it. It must hold the old content or the new content, whole; and after a
run that exited 0, every state must hold the new content. A call on the
directory that the model does not know fails the check instead of being
passed over.

  crash_model.py run TARNIVO NAME PORT FIXTURE...
                                    trace a native run on each fixture, check it,
                                    and check the same trace with a step taken out
  crash_model.py run-kept TARNIVO NAME PORT FIXTURE...
                                    the same for a run that keeps the service's lines
                                    first, then for the restore of those lines, which
                                    must bring back the fixture (CR LF throughout)
  crash_model.py trace TRACE DIR FILE OLD NEW STATUS [--known=KIND] [--next-run=COMMAND]
                                    the same for a trace recorded elsewhere;
                                    states of a known KIND (missing, mixed,
                                    end) are shown without failing; with
                                    --next-run, each state without the file is
                                    built in DIR, COMMAND run on it, and the
                                    file must then hold the new content alone,
                                    at once, waiting for nothing

Where the name can be missing for a moment (a replacement that moves the
old file aside first), the next run must mend what a crash there leaves.
"""

import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def wait_bound_ms():
    """The bound of a run's waits for another's hold, as the build has it."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'services', 'held_file_wait.h')
    with open(header) as f:
        return int(re.search(r'kHeldFileWaitMilliseconds = (\d+);', f.read()).group(1))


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


# --- Replaying ------------------------------------------------------------

# Calls on the directory that change nothing that a crash could lose.
HARMLESS = {
    'read', 'pread64', 'readv', 'preadv', 'preadv2', 'lseek', 'llseek', '_llseek',
    'fstat', 'fstat64', 'newfstatat', 'fstatat64', 'stat', 'stat64', 'lstat', 'lstat64', 'statx',
    'fcntl', 'fcntl64', 'flock', 'fadvise64', 'fadvise64_64', 'readlink', 'readlinkat',
    'access', 'faccessat', 'faccessat2', 'getdents', 'getdents64', 'fstatfs', 'fstatfs64',
    'statfs', 'statfs64', 'fgetxattr', 'flistxattr', 'getxattr', 'lgetxattr', 'listxattr',
    'munmap', 'inotify_add_watch', 'sendmsg',
    # Metadata, which the two invariants are not about: the content is.
    'fchmod', 'fchown', 'fchown32', 'fchmodat', 'fchownat', 'utimensat', 'futimesat',
    'fsetxattr', 'fremovexattr', 'setxattr', 'removexattr', 'lsetxattr', 'lremovexattr',
}
FIRST_IS_FD = {'read', 'pread64', 'readv', 'write', 'pwrite64', 'close', 'lseek', '_llseek', 'llseek',
               'fcntl', 'fcntl64', 'ioctl', 'fsync', 'fdatasync', 'dup', 'dup2', 'dup3',
               'fstat', 'fstat64', 'flock', 'fchdir'}
PATH_CALLS = {'open', 'openat', 'creat', 'rename', 'renameat', 'renameat2', 'unlink', 'unlinkat',
              'clone', 'clone3', 'fork', 'vfork', 'execve', 'chdir', 'close_range'}


class Open:
    """An open file description: what it is open on and where it stands."""

    def __init__(self, inode, append=False, cloexec=False):
        self.inode, self.position, self.append, self.cloexec = inode, 0, append, cloexec


# ioctls on the directory's files that only read.
READING_IOCTLS = {'VFAT_IOCTL_READDIR_BOTH', 'VFAT_IOCTL_READDIR_SHORT', 'FS_IOC_GETFLAGS',
                  'FS_IOC32_GETFLAGS', 'FIONREAD', 'TCGETS', 'FIGETBSZ', 'FS_IOC_FIEMAP'}


class Replay:
    def __init__(self, directory, files):
        self.directory = directory
        self.disk = Disk(files)
        self.tables = {}  # thread -> its process's descriptors: fd -> Open
        self.real = {}
        self.cwd = {}
        # Every path in the trace is in hex: one in the directory holds its name.
        self.marker = ''.join('\\x%02x' % b for b in os.fsencode('/' + os.path.basename(directory)))

    def inside(self, path):
        """The name in the directory that `path` stands for, '' for the directory itself."""
        if path is None:
            return None
        path = os.fsdecode(path)
        if path.endswith(' (deleted)'):
            path = path[:-len(' (deleted)')]
        parent, name = os.path.split(os.path.normpath(path))
        if parent not in self.real:
            self.real[parent] = os.path.realpath(parent)
        parent = self.real[parent]
        if os.path.join(parent, name) == self.directory:
            return ''
        return name if parent == self.directory else None

    def resolve(self, call, dirfd_arg, path_arg):
        path = os.fsdecode(string_arg(path_arg))
        if os.path.isabs(path):
            return path
        base = None
        if dirfd_arg:
            base = fd_arg(dirfd_arg)[1]
        if base is None and (dirfd_arg is None or fd_arg(dirfd_arg)[0] == 'AT_FDCWD'):
            base = self.cwd.get(call.pid)
        if base is None:
            raise NotUnderstood('a relative path without its directory: ' + path)
        return os.path.join(os.fsdecode(base), path)

    def touches(self, call):
        """Whether a path or descriptor argument of the call is in the directory."""
        for arg in call.args:
            try:
                if arg.startswith('"') and arg.endswith('"'):
                    path = string_arg(arg)
                elif re.match(r'^(\d+|AT_FDCWD)<', arg):
                    path = fd_arg(arg)[1]
                else:
                    continue
                if self.inside(path) is not None:
                    return True
            except (NotUnderstood, ValueError):
                continue
        return self.inside(unescape(call.ret_path[1:-1])) is not None if call.ret_path else False

    def table(self, pid):
        return self.tables.setdefault(pid, {})

    def file(self, call, arg):
        number, path = fd_arg(arg)
        entry = self.table(call.pid).get(number)
        if entry is None:
            if self.inside(path) is None:
                return None
            # Opened before the trace began, or passed in a way not modelled.
            raise NotUnderstood('a descriptor the trace did not open: ' + arg[:80])
        return entry

    def named(self, name):
        if name == '':
            return 'dir'
        inode = self.disk.memory.get(name)
        if inode is None:
            raise NotUnderstood('a file the model does not have: ' + name)
        return inode

    def step(self, call):
        """Replays one call; True when it changed the model."""
        failed = call.ret.startswith('-')
        name = call.name
        if 'AT_FDCWD<' in call.args_text:
            # strace names the working directory wherever AT_FDCWD is passed.
            self.cwd[call.pid] = unescape(re.search(r'AT_FDCWD<([^<>]*)>', call.args_text).group(1))
        if name in FIRST_IS_FD:
            m = re.match(r'(\d+)', call.args_text)
            if m and m.group(1) not in self.table(call.pid) and self.marker not in call.args_text:
                return False
        elif name not in PATH_CALLS and self.marker not in call.raw:
            return False
        replay = self.REPLAYS.get(name)
        if replay is None and name in ('fcntl', 'fcntl64') and 'F_DUPFD' in call.args[1]:
            replay = Replay.duplicated
        if replay is not None:
            return replay(self, call, name, failed)
        if name in HARMLESS:
            return False
        if self.touches(call):
            raise NotUnderstood('a call on the directory the model does not know: ' + call.raw[:160])
        return False

    def opened(self, call, name, failed):
        if name == 'openat':
            path, flags = self.resolve(call, call.args[0], call.args[1]), call.args[2]
        else:
            path = self.resolve(call, None, call.args[0])
            flags = 'O_CREAT|O_WRONLY|O_TRUNC' if name == 'creat' else call.args[1]
        target = self.inside(path)
        if target is None:
            return False
        if failed:
            return False
        if 'O_TRUNC' in flags or 'O_TMPFILE' in flags:
            raise NotUnderstood('an open the model does not replay: ' + call.raw[:160])
        table, cloexec = self.table(call.pid), 'O_CLOEXEC' in flags
        if target == '':
            table[call.ret] = Open('dir', cloexec=cloexec)
            return False
        inode = self.disk.memory.get(target)
        created = inode is None
        if created:
            if 'O_CREAT' not in flags:
                raise NotUnderstood('opened a file the model does not have: ' + target)
            inode = Inode(b'')
            self.disk.change(('create', target, None, inode))
        table[call.ret] = Open(inode, 'O_APPEND' in flags, cloexec)
        return created

    def cloned(self, call, name, failed):
        if failed or call.ret == '0' or call.ret == '?':
            return False
        # Threads share their process's descriptors; a new process gets copies.
        parent, early = self.table(call.pid), self.tables.get(call.ret, {})
        table = parent if 'CLONE_FILES' in call.raw else dict(parent)
        table.update(early)
        self.tables[call.ret] = table
        if call.pid in self.cwd:
            self.cwd.setdefault(call.ret, self.cwd[call.pid])
        return False

    def closed_range(self, call, name, failed):
        if not failed:
            first, last = int(call.args[0]), int(call.args[1].replace('~0', str(1 << 32)))
            table = self.table(call.pid)
            for number in [n for n in table if first <= int(n) <= last]:
                del table[number]
        return False

    def changed_directory(self, call, name, failed):
        if not failed:
            self.cwd[call.pid] = os.fsencode(self.resolve(call, None, call.args[0]))
        return False

    def changed_directory_to_fd(self, call, name, failed):
        path = fd_arg(call.args[0])[1]
        if not failed and path is not None:
            self.cwd[call.pid] = path
        return False

    def executed(self, call, name, failed):
        if not failed:
            table = self.table(call.pid)
            for number in [n for n, e in table.items() if e.cloexec]:
                del table[number]
        return False

    def received(self, call, name, failed):
        # Wine's server opens files and passes the descriptors over a socket.
        if failed:
            return False
        for m in re.finditer(r'cmsg_type=SCM_RIGHTS, cmsg_data=\[([^\]]*)\]', call.raw):
            for number, path in re.findall(r'(\d+)<([^<>]*)>', m.group(1)):
                target = self.inside(unescape(path))
                if target is not None:
                    self.table(call.pid)[number] = Open(
                        self.named(target), cloexec='MSG_CMSG_CLOEXEC' in call.raw)
        return False

    def closed(self, call, name, failed):
        number, _ = fd_arg(call.args[0])
        self.table(call.pid).pop(number, None)
        return False

    def duplicated(self, call, name, failed):
        entry = self.file(call, call.args[0])
        if entry is not None and not failed:
            self.table(call.pid)[call.ret] = entry
        return False

    def sought(self, call, name, failed):
        entry = self.file(call, call.args[0])
        if entry is not None and not failed:
            if name == 'lseek':
                entry.position = int(call.ret)
            else:
                entry.position = int(re.match(r'^\[(\d+)\]$', call.args[2]).group(1))
        return False

    def read(self, call, name, failed):
        entry = self.file(call, call.args[0])
        if entry is not None and name != 'pread64' and not failed:
            entry.position += int(call.ret)
        return False

    def controlled(self, call, name, failed):
        entry = self.file(call, call.args[0])
        if entry is not None and call.args[1] not in READING_IOCTLS:
            raise NotUnderstood('an ioctl the model does not know: ' + call.raw[:160])
        return False

    def written(self, call, name, failed):
        entry = self.file(call, call.args[0])
        if entry is None or failed:
            return False
        inode = entry.inode
        if inode == 'dir':
            raise NotUnderstood('a write to the directory')
        data = string_arg(call.args[1])[:int(call.ret)]
        if len(data) != int(call.ret):
            raise NotUnderstood('written bytes not all shown; record with a larger -s')
        offset = int(call.args[3]) if name == 'pwrite64' else (
            len(inode.memory) if entry.append else entry.position)
        inode.write(offset, data)
        if name == 'write':
            entry.position = offset + len(data)
        return True

    def copied(self, call, name, failed):
        source = self.file(call, call.args[0])
        target = self.file(call, call.args[2])
        if target is None or failed:
            return False
        if source is None or source.inode == 'dir' or source.inode.memory is None:
            raise NotUnderstood('a copy from outside the directory: ' + call.raw[:160])
        size = int(call.ret)

        def offset_of(arg, entry):
            if arg == 'NULL':
                start = entry.position
                entry.position += size
                return start
            m = re.match(r'^\[(\d+)(?: => \d+)?\]$', arg)
            if not m:
                raise NotUnderstood('an offset the model does not read: ' + arg)
            return int(m.group(1))

        start = offset_of(call.args[1], source)
        data = bytes(source.inode.memory[start:start + size])
        if len(data) != size:
            raise NotUnderstood('a copy beyond the end of its source')
        target.inode.write(offset_of(call.args[3], target), data)
        return True

    def synced(self, call, name, failed):
        entry = self.file(call, call.args[0])
        if entry is None or failed:
            return False
        if entry.inode == 'dir':
            self.disk.sync_directory()
        else:
            # fdatasync keeps the size as well, which is all this model
            # keeps of a file's metadata.
            entry.inode.sync()
        return True

    def renamed(self, call, name, failed):
        if name == 'rename':
            old, new = self.resolve(call, None, call.args[0]), self.resolve(call, None, call.args[1])
        else:
            old = self.resolve(call, call.args[0], call.args[1])
            new = self.resolve(call, call.args[2], call.args[3])
            if name == 'renameat2' and call.args[4] not in ('0', 'RENAME_NOREPLACE'):
                raise NotUnderstood('a rename the model does not replay: ' + call.raw[:160])
        a, b = self.inside(old), self.inside(new)
        if a is None and b is None:
            return False
        if a is None or b is None or a == '' or b == '':
            raise NotUnderstood('a rename into or out of the directory: ' + call.raw[:160])
        if failed:
            return False
        inode = self.disk.memory.get(a)
        if inode is None:
            raise NotUnderstood('renamed a file the model does not have: ' + a)
        self.disk.change(('rename', a, b, inode))
        return True

    def unlinked(self, call, name, failed):
        if name == 'unlink':
            path = self.resolve(call, None, call.args[0])
        else:
            path = self.resolve(call, call.args[0], call.args[1])
            if 'AT_REMOVEDIR' in call.args[2]:
                raise NotUnderstood('a directory removed: ' + call.raw[:160])
        target = self.inside(path)
        if target is None or failed:
            return False
        if target not in self.disk.memory:
            raise NotUnderstood('removed a file the model does not have: ' + target)
        self.disk.change(('unlink', target, None, self.disk.memory[target]))
        return True

    def mapped(self, call, name, failed):
        if 'MAP_SHARED' in call.args[3] and 'PROT_WRITE' in call.args[2] and \
                call.args[4] != '-1' and self.file(call, call.args[4]) is not None:
            raise NotUnderstood('a file mapped for writing: ' + call.raw[:160])
        return False

    # What each system call the model replays does to it; the rest is
    # harmless, or not understood where it touches the directory.
    REPLAYS = {}


for _name, _method in [
    ('open', Replay.opened),
    ('openat', Replay.opened),
    ('creat', Replay.opened),
    ('clone', Replay.cloned),
    ('clone3', Replay.cloned),
    ('fork', Replay.cloned),
    ('vfork', Replay.cloned),
    ('close_range', Replay.closed_range),
    ('chdir', Replay.changed_directory),
    ('fchdir', Replay.changed_directory_to_fd),
    ('execve', Replay.executed),
    ('recvmsg', Replay.received),
    ('close', Replay.closed),
    ('dup', Replay.duplicated),
    ('dup2', Replay.duplicated),
    ('dup3', Replay.duplicated),
    ('lseek', Replay.sought),
    ('_llseek', Replay.sought),
    ('llseek', Replay.sought),
    ('read', Replay.read),
    ('pread64', Replay.read),
    ('readv', Replay.read),
    ('ioctl', Replay.controlled),
    ('write', Replay.written),
    ('pwrite64', Replay.written),
    ('copy_file_range', Replay.copied),
    ('fsync', Replay.synced),
    ('fdatasync', Replay.synced),
    ('rename', Replay.renamed),
    ('renameat', Replay.renamed),
    ('renameat2', Replay.renamed),
    ('unlink', Replay.unlinked),
    ('unlinkat', Replay.unlinked),
    ('mmap', Replay.mapped),
    ('mmap2', Replay.mapped),
]:
    Replay.REPLAYS[_name] = _method


def check(calls, directory, services, files, new, exited_ok, report=print, missing=None):
    """Replays and checks; returns (problems, crash points, states). Where
    `missing` is a dict, each whole state without the services file is
    gathered in it, as its files by name, instead of being a problem."""
    old = files[services]
    replay = Replay(os.path.realpath(directory), files)
    problems, points, states = [], 0, 0
    replayed = {}

    def gather(where, ns):
        others = [(name, list(inode.states())) for name, inode in sorted(ns.items()) if name != services]
        for combo in itertools.islice(itertools.product(*[c for _, c in others]), 16):
            if None in combo:
                problems.append('unknown: %s: a file of unknown content beside the missing %s' % (where, services))
                return
            missing.setdefault(tuple(zip([n for n, _ in others], combo)), where)

    def examine(where, final):
        nonlocal points, states
        points += 1
        seen = set()
        for ns in replay.disk.namespaces():
            inode = ns.get(services)
            # Without the file, what stands beside it tells the states apart.
            key = (inode.id, inode.version, len(inode.pending)) if inode else tuple(sorted(
                (n, i.id, i.version, len(i.pending)) for n, i in ns.items()))
            if key in seen:
                continue
            seen.add(key)
            contents = inode.states() if inode else [b'missing']
            for content in contents:
                states += 1
                if content is None:
                    problems.append('unknown: %s: %s of unknown content' % (where, services))
                elif final and exited_ok and content != new:
                    problems.append('end: %s: after a run that exited 0, %s can hold %s' % (
                        where, services, describe(content, old, new)))
                elif content == b'missing' and missing is not None:
                    gather(where, ns)
                elif content == b'missing':
                    problems.append('missing: %s: %s can be missing' % (where, services))
                elif content != old and content != new:
                    problems.append('mixed: %s: %s can hold %s' % (where, services, describe(content, old, new)))
                if len(problems) > 20:
                    return

    examine('before the run', False)
    for call in calls:
        try:
            changed = replay.step(call)
        except (NotUnderstood, IndexError, ValueError) as e:
            problems.append('not understood: %s' % e)
            return problems, points, states
        if changed:
            replayed[call.name] = replayed.get(call.name, 0) + 1
            examine('after ' + short(call), False)
    examine('at the end', True)

    # The replay must arrive where the real run did, or it replayed something else.
    final = replay.disk.memory.get(services)
    if final is None or final.memory is None or bytes(final.memory) != new:
        problems.append('not understood: the replay ends with %s unlike the file on the disk' % services)
    check.replayed = ', '.join('%s %d' % kv for kv in replayed.items())
    return problems, points, states


def describe(content, old, new):
    if content == b'missing':
        return 'nothing (the name is missing)'
    if content == old:
        return 'the old content'
    return '%d bytes, neither the old %d nor the new %d' % (len(content), len(old), len(new))


def short(call):
    return '%s(%s)' % (call.name, ', '.join(
        os.path.basename(os.fsdecode(fd_arg(a)[1] or b'')) if re.match(r'^\d+<', a)
        else (os.path.basename(os.fsdecode(unescape(a[1:-1])))[:40] if a.startswith('"') else a[:20])
        for a in call.args[:2]))


def snapshot(directory):
    files = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, 'rb') as f:
                files[name] = f.read()
    return files


# --- Commands -------------------------------------------------------------

def is_temp_sync(call):
    return call.name in ('fsync', 'fdatasync') and re.search(
        r'\.tmp', os.fsdecode(fd_arg(call.args[0])[1] or b'')) is not None


def is_directory_sync(call, directory):
    return call.name in ('fsync', 'fdatasync') and os.path.normpath(
        os.fsdecode(fd_arg(call.args[0])[1] or b'')) == directory


def next_runs(missing, directory, services, new, command):
    """Runs `command` on each gathered state without the file; the problems."""
    problems = []
    for state, where in missing.items():
        for name in os.listdir(directory):
            if name.lower().startswith(services.lower()):
                os.remove(os.path.join(directory, name))
        for name, content in state:
            with open(os.path.join(directory, name), 'wb') as f:
                f.write(content)
        beside = ', '.join(n for n, _ in state if n.lower().startswith(services.lower())) or 'nothing'
        # The same command on the new file alone, just before: what the
        # machine takes now for a run that waits for nothing (Wine's start
        # under load), so that the bound is on the program's own waiting.
        saved = [(n, c) for n, c in state]
        for name in os.listdir(directory):
            if name.lower().startswith(services.lower()):
                os.remove(os.path.join(directory, name))
        with open(os.path.join(directory, services), 'wb') as f:
            f.write(new)
        start = time.monotonic()
        subprocess.call(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reference = int((time.monotonic() - start) * 1000)
        os.remove(os.path.join(directory, services))
        for name, content in saved:
            with open(os.path.join(directory, name), 'wb') as f:
                f.write(content)
        start = time.monotonic()
        status = subprocess.call(command, shell=True)
        took = int((time.monotonic() - start) * 1000)
        left = sorted(n for n in os.listdir(directory) if n.lower().startswith(services.lower()))
        content = None
        if len(left) == 1 and left[0].lower() == services.lower():
            with open(os.path.join(directory, left[0]), 'rb') as f:
                content = f.read()
        # Half the bound beyond the reference: a run that waited is caught,
        # a loaded machine is not.
        ok = status == 0 and content == new and took < reference + wait_bound_ms() // 2
        print('%s  next run after a crash %s (no %s, %s beside): exited %d in %d ms (%d without the leftovers), left %s%s' % (
            'ok   ' if ok else 'FAIL ', where, services, beside, status, took, reference, ', '.join(left) or 'nothing',
            '' if content == new else ', not the new content'))
        if not ok:
            problems.append('next run: after a crash %s' % where)
    return problems


def report(label, calls, directory, services, files, new, exited_ok, tolerated=(), next_run=None):
    """Checks a trace and the same trace with each sync taken out; True when all hold."""
    missing = {} if next_run else None
    problems, points, states = check(calls, directory, services, files, new, exited_ok, missing=missing)
    if next_run:
        print('%d distinct states without %s to run the next run on' % (len(missing), services))
        problems += next_runs(missing, directory, services, new, next_run)
    for p in problems[:8]:
        print('%s %s: %s' % ('known' if p.split(':')[0] in tolerated else 'FAIL ', label, p))
    ok = not [p for p in problems if p.split(':')[0] not in tolerated]
    if ok:
        print('ok    %s: %d crash points, %d states, %s; new in every state at the end (replayed: %s)' % (
            label, points, states, 'none of them mixed' if tolerated else 'each old or new',
            check.replayed))

    # The same trace with one step taken out must be caught.
    real = os.path.realpath(directory)
    for what, drop in (('the temporary file\'s fsync', is_temp_sync),
                       ('the directory\'s fsync', lambda c: is_directory_sync(c, real))):
        kept = [c for c in calls if not drop(c)]
        if len(kept) == len(calls):
            print('FAIL  %s: no %s in the trace to take out' % (label, what))
            ok = False
            continue
        # States without the file are the next run's to mend, as in the
        # real trace: the step taken out must show otherwise.
        found, _, _ = check(kept, directory, services, files, new, exited_ok, missing={} if next_run else None)
        broken = [p for p in found if p.split(':')[0] not in list(tolerated) + ['not understood']]
        if broken and not [p for p in found if p.startswith('not understood')]:
            print('ok    %s without %s: caught, %s' % (label, what, broken[0]))
        else:
            print('FAIL  %s without %s: %s' % (label, what, found[0] if found else 'not caught'))
            ok = False
    return ok


def traced(tarnivo, work, args, label, old, expected=None):
    """Traces one native run on the services file as it stands in WORK and
    checks its crash states; the run must change the file (into EXPECTED,
    where given)."""
    etc = os.path.join(work, 'system32', 'drivers', 'etc')
    files = snapshot(etc)
    trace = os.path.join(work, 'trace')
    env = dict(os.environ, TARNIVO_SYSTEM_DIR=os.path.join(work, 'system32'),
               ASAN_OPTIONS='detect_leaks=0:' + os.environ.get('ASAN_OPTIONS', ''))
    status = subprocess.call(['strace', '-f', '-y', '-xx', '-s', '4194304', '-o', trace, tarnivo] + args, env=env)
    new = snapshot(etc)['Services']
    if status != 0 or new == old or (expected is not None and new != expected):
        print('FAIL  %s: the run exited %d and %s the file' % (
            label, status, 'did not change' if new == old else 'changed'))
        return False
    with open(trace, encoding='latin-1') as f:
        calls = parse(f.read())
    return report(label, calls, etc, 'Services', files, new, True)


def run(tarnivo, fixture, name, port, keep=False):
    work = tempfile.mkdtemp(prefix='tarnivo-crash-')
    try:
        etc = os.path.join(work, 'system32', 'drivers', 'etc')
        os.makedirs(etc)
        shutil.copyfile(fixture, os.path.join(etc, 'Services'))
        old = snapshot(etc)['Services']
        label = '%s (%d bytes)' % (os.path.basename(fixture), len(old))
        if not keep:
            return traced(tarnivo, work, [name, port], label, old)
        # The lines kept outside the directory, then put back: the restore
        # is a replacement like any other, and ends where the file began.
        kept = os.path.join(work, 'kept')
        changed = traced(tarnivo, work, ['/keep', kept, name, port], label + ', kept', old)
        os.remove(os.path.join(work, 'trace'))
        new = snapshot(etc)['Services']
        return changed and traced(tarnivo, work, ['/restore', kept, name], label + ', restored', new, old)
    finally:
        shutil.rmtree(work)


def main(argv):
    if len(argv) >= 6 and argv[1] in ('run', 'run-kept'):
        tarnivo, name, port, fixtures = argv[2], argv[3], argv[4], argv[5:]
        results = [run(tarnivo, f, name, port, argv[1] == 'run-kept') for f in fixtures]
        return 0 if all(results) else 1
    if len(argv) >= 8 and argv[1] == 'trace':
        trace, directory, services, old_path, new_path, status = argv[2:8]
        tolerated = [o.split('=', 1)[1] for o in argv[8:] if o.startswith('--known=')]
        next_run = ([o.split('=', 1)[1] for o in argv[8:] if o.startswith('--next-run=')] or [None])[-1]
        with open(trace, encoding='latin-1') as f:
            calls = parse(f.read())
        # The other files of the directory are as the run left them, untouched.
        files = {n: c for n, c in snapshot(directory).items() if n != services}
        with open(old_path, 'rb') as f:
            files[services] = f.read()
        with open(new_path, 'rb') as f:
            new = f.read()
        label = '%s (%d bytes)' % (services, len(files[services]))
        return 0 if report(label, calls, directory, services, files, new, status == '0', tolerated,
                           next_run) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
