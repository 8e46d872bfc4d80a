"""The crash model's replay of a run's calls on the services directory into
its disk, and the check of every state a crash after each call leaves."""

import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from crash_disk import *  # noqa: F401,F403
from crash_strace import *  # noqa: F401,F403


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
