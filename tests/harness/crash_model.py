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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crash_replay import *  # noqa: E402,F401,F403


def wait_bound_ms():
    """The bound of a run's waits for another's hold, as the build has it:
    harness.sh reads it, and the suites that run the model give it."""
    bound = os.environ.get('TARNIVO_WAIT_BOUND_MS')
    if not bound:
        raise SystemExit('crash_model.py: TARNIVO_WAIT_BOUND_MS not set (run it from a suite that sources harness.sh)')
    return int(bound)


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
