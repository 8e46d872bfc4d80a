#!/usr/bin/python3
"""Ctrl-C on a run of the Windows suites: win32_interrupted.py BUILD_DIR.

Starts the build's Windows tests as ctest -j starts them (each in its
working directory with its environment, as many at once as the machine
has cores, all in one process group, as in a terminal), sends the group
SIGINT as a terminal's Ctrl-C does, at a few
moments of the run, waits until no process of theirs runs (none in the
group, no Wine process on a prefix of the build; within `quiet_within`),
and checks that nothing of theirs stays on the disk: no prefix, no half-made template, no
file in the tests' temporary directory. One moment is taken while the
template is being made. Prints how long each took to fall quiet. First,
a stop that bash itself drops; last, a suite's shell killed outright,
which its watcher cleans up after."""
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# As many at once as ctest -j runs on this machine.
jobs = len(os.sched_getaffinity(0))

if sys.argv[1] == "--run":
    # Stands for ctest -j: runs the tests given on standard input as its
    # children, `jobs` at a time, in the session and process group of its
    # own, and waits.
    waiting = json.load(sys.stdin)
    running = []
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                t = waiting.pop(0)
                running.append(subprocess.Popen(t["command"], cwd=t["cwd"], env=t["env"],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(0.05)
            running = [p for p in running if p.poll() is None]
    except KeyboardInterrupt:
        # Its own Ctrl-C, quiet: the tests' is what is looked at.
        sys.exit(130)
    sys.exit(0)

build = os.path.realpath(sys.argv[1])
this_test = "win32_interrupted"
# The suites run here on prefixes, a template and a temporary directory of
# their own under `suites_home`, so that the build's tests may run beside them.
suites_home = os.path.join(build, "interrupted")
shutil.rmtree(suites_home, ignore_errors=True)
os.makedirs(os.path.join(suites_home, "tmp"))


def own(arg):
    return suites_home + arg[len(build):] if arg.startswith(build + "/wine") else arg


# The moments, in seconds after the start; the first with no template
# yet, once wineboot has begun to write one, however slow the machine.
moments = [(None, True), (6, False), (25, False)]
# How long after the Ctrl-C the suites may take to end all of theirs:
# waited for by the event (the last of their processes gone), which takes
# about 2 s on an idle machine and several times that beside another full
# run; the bound only tells a suite that does not stop (its holds last ten
# minutes) from one that stops slowly.
quiet_within = 60

# Listed from copies of the build's test files: ctest rewrites the log of
# the directory it lists, which the ctest running this test is writing.
with tempfile.TemporaryDirectory() as scratch:
    for root, _, names in os.walk(build):
        if "CTestTestfile.cmake" in names and "googletest" not in root:
            target = os.path.join(scratch, os.path.relpath(root, build))
            os.makedirs(target, exist_ok=True)
            shutil.copy(os.path.join(root, "CTestTestfile.cmake"), target)
    listing = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], cwd=scratch, capture_output=True,
                                        text=True, check=True).stdout.replace(scratch, build))
tests = []
for test in listing["tests"]:
    name = test["name"]
    # The suites that run under Wine; the release builds checked byte for
    # byte and for their signature are builds like any other.
    if not name.startswith("win32_") or name in (this_test, "win32_reproducible", "win32_signed") or \
            "command" not in test:
        continue
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    env = dict(os.environ)
    for item in props.get("ENVIRONMENT", []):
        key, _, value = item.partition("=")
        env[key] = value
    env["TMPDIR"] = os.path.join(suites_home, "tmp")
    tests.append((name, [own(arg) for arg in test["command"]], props.get("WORKING_DIRECTORY", build), env))
if not tests:
    sys.exit("FAIL: no Windows tests in " + build)
tmp = next((t[3]["TMPDIR"] for t in tests if "TMPDIR" in t[3]), None)


def wine_processes():
    """Processes on a Wine prefix of this build, by their WINEPREFIX."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        for item in environ:
            if item.startswith(b"WINEPREFIX=") and \
                    item[11:].decode(errors="replace").startswith(suites_home + "/"):
                found.append(int(pid))
    return found


def group_processes(pgid):
    """The group's processes that still run (not those that are over and
    wait to be reaped)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) == pgid and fields[0] != "Z":
                found.append(int(pid))
        except (OSError, IndexError, ValueError):
            pass
    return found


def describe(pids):
    """Each process's command line, and where it stands: its state, its
    parent and what it waits in, to tell a stop that hangs from one that
    never began."""
    lines = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")[:160]
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read().strip()
            lines.append(f"{pid}: {command} [state {fields[0]}, parent {fields[1]}, in {wchan or '-'}]")
        except (OSError, IndexError):
            pass
    return lines


def leftovers(before, before_servers):
    """What the tests made in their directories and the temporary one."""
    found = []
    for name in sorted(os.listdir(suites_home)):
        if name.startswith("wine") and name not in ("wine-template", "wine-template.lock"):
            found.append(os.path.join(suites_home, name))
    template = os.path.join(suites_home, "wine-template")
    if os.path.isdir(template) and not os.path.exists(os.path.join(template, ".ready")):
        found.append(template + " (half-made)")
    if tmp and os.path.isdir(tmp):
        found += [os.path.join(tmp, n) for n in sorted(set(os.listdir(tmp)) - before)
                  if not n.startswith("wine-")]
        # Wine's directory of the user's servers stays; a server's own goes
        # with it.
        found += sorted(set(servers()) - before_servers)
    return found


def servers():
    return [os.path.join(tmp, d, s) for d in os.listdir(tmp) if d.startswith("wine-")
            for s in os.listdir(os.path.join(tmp, d))] if tmp and os.path.isdir(tmp) else []


def started_making(runner):
    """Waits until a template being made holds a hundred files (or the
    suites are over): the seconds since the start."""
    start = time.monotonic()
    while runner.poll() is None and time.monotonic() - start < 300:
        for name in os.listdir(suites_home):
            if name.startswith("wine-template.new."):
                count = sum(len(files) for _, _, files in os.walk(os.path.join(suites_home, name)))
                if count >= 100:
                    return time.monotonic() - start
        time.sleep(0.05)
    return time.monotonic() - start


def interrupt(at, without_template, before, before_servers, first):
    failures = 0
    # Its own session, as a terminal gives ctest.
    runner = subprocess.Popen([sys.executable, __file__, "--run"], stdin=subprocess.PIPE, start_new_session=True)
    pgid = runner.pid
    # Each moment from another test on, so that a machine that runs few at
    # once still stops several suites.
    order = tests[first % len(tests):] + tests[:first % len(tests)]
    runner.stdin.write(json.dumps([{"command": c, "cwd": d, "env": e} for _, c, d, e in order]).encode())
    runner.stdin.close()
    if at is None:
        at = started_making(runner)
    else:
        time.sleep(at)
    running = len([p for p in group_processes(pgid) if p != pgid])
    os.killpg(pgid, signal.SIGINT)
    stopped = time.monotonic()
    quiet = None
    while time.monotonic() - stopped < quiet_within:
        runner.poll()
        if not group_processes(pgid) and not wine_processes():
            quiet = time.monotonic() - stopped
            break
        time.sleep(0.1)
    what = f"Ctrl-C after {at:.1f} s" + (" while the template was being made" if without_template else "")
    still = describe(group_processes(pgid) + wine_processes())
    if quiet is None:
        failures += 1
        print(f"FAIL: {what}: still running {quiet_within} s later:", *still, sep="\n  ")
        # Told; not left to run on into the next moment or the next tests.
        for pid in group_processes(pgid) + wine_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    else:
        print(f"ok: {what}, {running} processes of the tests running: quiet after {quiet:.1f} s")
    try:
        runner.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(pgid, signal.SIGKILL)
        runner.wait()
    left = leftovers(before, before_servers)
    if left:
        failures += 1
        print(f"FAIL: {what}: left on the disk:", *left, sep="\n  ")
    else:
        print(f"ok: {what}: nothing left on the disk")
    return failures


def sourcing_harness(home, body, stderr):
    """A shell that takes the Wine harness as a suite does, in its own
    session, with the test's directory `home` as a suite is given it, then
    runs `body`."""
    script = (f". {shlex.quote(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'harness', 'wine_prefix.sh'))}\n"
              + body)
    return subprocess.Popen(["bash", "-c", script], env=dict(tests[0][3], prefix=home), start_new_session=True,
                            stdout=subprocess.PIPE, stderr=stderr, text=True)


def dropped_by_bash():
    """A stop that falls due in a command substitution with another after
    it, where bash 5.2 drops the trap and goes on: the test must end all
    the same, and clean up."""
    home = os.path.join(suites_home, "wine-dropped-stop")
    runner = sourcing_harness(home, "echo ready\n"
                                    "for _ in $(seq 400); do x=\"$(sleep 0.05 | cat) $(true)\"; done\n"
                                    "echo 'went on'\n", subprocess.PIPE)
    ready = runner.stdout.readline().strip()
    time.sleep(1)
    os.killpg(runner.pid, signal.SIGINT)
    stopped = time.monotonic()
    try:
        out, err = runner.communicate(timeout=quiet_within)
        took = f"ended after {time.monotonic() - stopped:.1f} s with status {runner.returncode}"
    except subprocess.TimeoutExpired:
        os.killpg(runner.pid, signal.SIGKILL)
        out, err = runner.communicate()
        took = f"still running {quiet_within} s later"
    what = "Ctrl-C that bash drops"
    if ready != "ready" or runner.returncode != 130 or "went on" in out or os.path.exists(home):
        print(f"FAIL: {what}: {took}" + (", its prefix left" if os.path.exists(home) else ""), out, err, sep="\n  ")
        shutil.rmtree(home, ignore_errors=True)
        return 1
    print(f"ok: {what}: {took}" + (" (bash dropped it)" if "unexpected EOF" in err else ""))
    return 0


def killed_outright():
    """A suite's shell that ends without its cleanup (killed, or a bash
    that dies halfway through it): its watcher ends the prefix's processes
    and removes what the suite made, all the same."""
    home = os.path.join(suites_home, "wine-killed")
    runner = sourcing_harness(home, "wine cmd /c 'echo ready' </dev/null\n"
                                    "wineserver -p\n"
                                    "echo ready\n"
                                    "kill -KILL $$\n", subprocess.DEVNULL)
    ready = runner.stdout.readline().strip()
    runner.wait()
    began = time.monotonic()
    while time.monotonic() - began < quiet_within and (os.path.exists(home) or wine_processes()):
        time.sleep(0.1)
    what = "a suite's shell killed outright"
    left = describe(wine_processes())
    if ready != "ready" or os.path.exists(home) or left:
        print(f"FAIL: {what}: " + ("its prefix left" if os.path.exists(home) else "") +
              ("" if ready == "ready" else " it never started"), *left, sep="\n  ")
        for pid in wine_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(home, ignore_errors=True)
        return 1
    print(f"ok: {what}: its watcher cleaned up after {time.monotonic() - began:.1f} s")
    return 0


template = os.path.join(suites_home, "wine-template")
# The build's template where it is whole, shared as the suites share it
# (hard links, written by nobody in place): only the moment that stops
# its making makes one of its own.
if os.path.exists(os.path.join(build, "wine-template", ".ready")):
    subprocess.run(["cp", "-al", os.path.join(build, "wine-template"), template], check=True)
failures = dropped_by_bash()
for moment, (at, without_template) in enumerate(moments):
    aside = None
    if without_template and os.path.isdir(template):
        aside = os.path.join(suites_home, "aside-wine-template")
        shutil.rmtree(aside, ignore_errors=True)
        os.rename(template, aside)
    before = set(os.listdir(tmp)) if tmp and os.path.isdir(tmp) else set()
    before_servers = set(servers())
    try:
        failures += interrupt(at, without_template, before, before_servers, moment * jobs)
    finally:
        if aside is not None:
            shutil.rmtree(template, ignore_errors=True)
            os.rename(aside, template)
failures += killed_outright()
shutil.rmtree(suites_home, ignore_errors=True)
sys.exit(1 if failures else 0)
