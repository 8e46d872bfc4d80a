#!/usr/bin/python3
"""Makes single changes to one side's code, builds each and runs that
side's suite, and prints how many the suite caught: a tool for
contributors, not run by CI.

    tests/tools/mutate.py [--side posix|win32] [--count N] [--seed S] [--jobs J] [--keep DIR]

posix (the default) changes services/ and platform/'s shared and POSIX
files and runs the native suite; win32 changes platform/'s Win32 files,
builds Tarnivo.exe and its tests with the mingw-w64 toolchain and runs the
Windows suites under Wine. Works on a copy of the tree (DIR, by default
build-mutate-SIDE/), so the work tree is never changed. A change that does
not compile is not counted; a suite that runs out of time counts as
caught. Left out of the suites, for their time: the power loss replay,
the memory and package measures, the Windows builds' byte-for-byte and
signing checks, and the interruption of the Windows suites."""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys

here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
parser = argparse.ArgumentParser()
parser.add_argument("--side", choices=("posix", "win32"), default="posix")
parser.add_argument("--count", type=int, default=40)
parser.add_argument("--seed", type=int, default=26)
parser.add_argument("--jobs", type=int, default=os.cpu_count())
parser.add_argument("--keep")
parser.add_argument("--timeout", type=int, default=300)
args = parser.parse_args()
win32 = args.side == "win32"
if args.keep is None:
    args.keep = os.path.join(here, "build-mutate-" + args.side)

# Single changes, each a pattern and what it becomes.
OPERATORS = [
    (r"==", "!="), (r"!=", "=="), (r"(?<![<>-])<=", "<"), (r"(?<![<>-])>=", ">"),
    (r"(?<![<>=-])<(?![<=])", "<="), (r"(?<![<>=-])>(?![>=])", ">="),
    (r"&&", "||"), (r"\|\|", "&&"), (r"\btrue\b", "false"), (r"\bfalse\b", "true"),
    (r"\+ 1\b", "- 1"), (r"- 1\b", "+ 1"), (r"\bif \(!", "if ("), (r"\+\+", "--"),
    (r"-=", "+="), (r"\+=", "-="),
]
# A statement on a line of its own, to leave out: never a return, a label
# or a brace (the indentation taken whole, so that the guard holds on
# indented lines), and never a declaration, which would not compile.
STATEMENT = re.compile(r"^\s+(?=\S)(?!return\b|case\b|default\b|[}{])[^/#]*;\s*$")
DECLARATION = re.compile(r"^\s*(?!(?:throw|return|delete|else|goto)\b)(?:(?:const|static|constexpr|struct)\s+)*"
                         r"[A-Za-z_][\w:]*(?:<[^;]*>)?[\s*&]+[A-Za-z_]\w*\s*(?:[\[({;]|$)")


def sources():
    for folder in ("services", "platform"):
        for top, dirs, names in sorted(os.walk(os.path.join(here, folder))):
            dirs.sort()
            for name in sorted(names):
                if ("-win32" in name) != win32 or not name.endswith((".cc", ".h")):
                    continue
                yield os.path.relpath(os.path.join(top, name), here)


def candidates():
    found = []
    for path in sources():
        with open(os.path.join(here, path)) as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines):
            code = line.split("//")[0]
            if not code.strip() or code.lstrip().startswith(("#", "*", "/*")):
                continue
            # Templates and includes hold < and > that are no comparisons.
            plain = re.sub(r"<[\w:, *&()\[\]]*>", "", code)
            for pattern, replacement in OPERATORS:
                for match in re.finditer(pattern, plain):
                    if plain != code:
                        continue
                    changed = code[:match.start()] + replacement + code[match.end():]
                    found.append((path, number, line, changed + line[len(code):]))
            if STATEMENT.match(code) and "=" not in code.split("(")[0] and not DECLARATION.match(code):
                found.append((path, number, line, ""))  # the statement left out
    return found


def run(cmd, cwd, timeout=None):
    # In a session of its own, so that a suite that hangs goes with every
    # test it started.
    process = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise


work = args.keep
tree = os.path.join(work, "tree")
build = os.path.join(work, "build")
shutil.rmtree(work, ignore_errors=True)
files = subprocess.run(["git", "ls-files"], cwd=here, capture_output=True, text=True).stdout.split()
for name in files:
    if name.startswith("tests/fuzz/corpus/"):
        continue
    os.makedirs(os.path.dirname(os.path.join(tree, name)) or tree, exist_ok=True)
    shutil.copy2(os.path.join(here, name), os.path.join(tree, name))
configure = ["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release"]
left_out = "memory|package|icon_reproducible|power_loss"
if win32:
    # The native build that the Windows suites run beside Tarnivo.exe,
    # from the unchanged tree.
    native = os.path.join(work, "native")
    if run(["cmake", "-S", tree, "-B", native, "-DCMAKE_BUILD_TYPE=Release", "-DTARNIVO_TESTS=OFF"], work) != 0 or \
            run(["cmake", "--build", native, "-j", str(args.jobs)], work) != 0:
        sys.exit("the unchanged native build does not build")
    configure += ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(tree, "cmake", "mingw-w64-i686.cmake"),
                  "-DTARNIVO_NATIVE=" + os.path.join(native, "tarnivo")]
    left_out += "|win32_reproducible|win32_signed|win32_interrupted"
if run(configure, work) != 0 or run(["cmake", "--build", build, "-j", str(args.jobs)], work) != 0:
    sys.exit("the unchanged tree does not build")
suite = ["ctest", "-j", str(args.jobs), "-E", "^(%s)$" % left_out, "--stop-on-failure"]
if run(suite, build) != 0:
    sys.exit("the unchanged tree fails its suite")

everything = candidates()
random.seed(args.seed)
sample = random.sample(everything, min(args.count, len(everything)))
caught = compiled = 0
survivors = []
for index, (path, number, before, after) in enumerate(sample, 1):
    target = os.path.join(tree, path)
    with open(target) as f:
        original = f.read()
    lines = original.split("\n")
    lines[number] = after
    with open(target, "w") as f:
        f.write("\n".join(lines))
    what = f"{path}:{number + 1}: {before.strip()!r} -> {after.strip()!r}"
    try:
        if run(["cmake", "--build", build, "-j", str(args.jobs)], work) != 0:
            print(f"[{index}/{len(sample)}] does not compile: {what}", flush=True)
            continue
        compiled += 1
        try:
            status = run(suite, build, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            status = -1
        if status != 0:
            caught += 1
            print(f"[{index}/{len(sample)}] caught: {what}", flush=True)
        else:
            survivors.append(what)
            print(f"[{index}/{len(sample)}] SURVIVED: {what}", flush=True)
    finally:
        with open(target, "w") as f:
            f.write(original)
run(["cmake", "--build", build, "-j", str(args.jobs)], work)
print(f"\n{len(everything)} possible changes, {len(sample)} made, {compiled} compiled")
print(f"caught {caught} of {compiled}: {100.0 * caught / max(compiled, 1):.0f}%")
for what in survivors:
    print("survivor:", what)
