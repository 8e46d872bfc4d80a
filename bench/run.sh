#!/usr/bin/env bash
# Times tarnivo against what a user might run instead, and against the limit
# of any durable rewrite (bench/durable_limit.c), on identical copies of
# generated services files, and prints times, ratios, peak memory and the
# system calls of one run (strace -c -f); for
# the typical file also instruction counts, which do not drift with load.
# Given another build of tarnivo (BEFORE, say of an earlier commit), times
# it beside this one in the same run. Needs hyperfine, GNU time, valgrind,
# augtool, strace and a C compiler (Debian: hyperfine, time, valgrind,
# augeas-tools, strace, gcc). bench/run.sh [RUNS [BEFORE]]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
before=${2:+$(realpath "$2")}
for tool in hyperfine /usr/bin/time valgrind augtool sed cc strace; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARNIVO_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target tarnivo >/dev/null
tarnivo=$PWD/build-bench/tarnivo
work=$PWD/build-bench/work
rm -rf "$work" && mkdir -p "$work"
limit=$PWD/build-bench/durable_limit
cc -O2 -o "$limit" bench/durable_limit.c

# Inputs with Windows' CR LF line ends, as the files are; Augeas' lens
# reads no CR LF, so it gets the typical file with LF.
make_lines() {  # make_lines COUNT: services lines with Kassa's entry in the middle
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) {
    if (i == int(n / 2)) printf "kassa            5000/tcp    # Kassa\r\n"
    printf "s%07d  %d/tcp  a%d\r\n", i, i % 65536, i } }'
}
make_lines 300 > "$work/typical"
tr -d '\r' < "$work/typical" > "$work/typical-lf"
make_lines 1000000 > "$work/million"
make_lines 4000000 > "$work/4million"
# 100 MiB in one line that passes through, and in the service's own line
# (a comment that never ends).
{ head -c 104857600 /dev/zero | tr '\0' 'x'; printf '\r\nkassa 5000/tcp\r\n'; } > "$work/longline"
{ printf 'echo 7/tcp\r\nkassa 5000/tcp # '; head -c 104857600 /dev/zero | tr '\0' 'x'; printf '\r\n'; } > "$work/longentry"
sed_edit='s/^kassa[[:space:]].*\r$/Kassa 4711\/TCP\r/I'

# One directory per tool and input, so that each works on its own copy.
setup() {  # setup INPUT TOOL: prints the file the tool edits
  local dir=$work/$1-$2/drivers/etc
  mkdir -p "$dir"
  echo "$dir/Services"
}

bench() {  # bench INPUT RUNS WITH_AUGTOOL
  local input=$1 n=$2 with_aug=$3
  local orig=$work/$input
  local t b s a f
  t=$(setup "$input" tarnivo) b=$(setup "$input" before) s=$(setup "$input" sed) a=$(setup "$input" augtool)
  f=$(setup "$input" limit) r=$(setup "$input" remove)
  local c u
  c=$(setup "$input" check) u=$(setup "$input" uptodate)
  local sysdir=${t%/drivers/etc/Services}
  # The file as the update leaves it: what the check reads whole, and what
  # a run finds nothing to do in.
  cp "$orig" "$c" && TARNIVO_SYSTEM_DIR=${c%/drivers/etc/Services} "$tarnivo" Kassa 4711
  cp "$c" "$u"
  local -a commands=(
    -n tarnivo --prepare "cp $orig $t" "TARNIVO_SYSTEM_DIR=$sysdir $tarnivo Kassa 4711"
    -n "tarnivo /remove" --prepare "cp $orig $r" "TARNIVO_SYSTEM_DIR=${r%/drivers/etc/Services} $tarnivo /remove Kassa"
    -n "tarnivo /check" --prepare true "TARNIVO_SYSTEM_DIR=${c%/drivers/etc/Services} $tarnivo /check Kassa 4711"
    -n "tarnivo in place" --prepare true "TARNIVO_SYSTEM_DIR=${u%/drivers/etc/Services} $tarnivo Kassa 4711"
    -n "sed -i" --prepare "cp $orig $s" "sed -i '$sed_edit' $s"
    -n "durable limit" --prepare "cp $orig $f" "$limit $f kassa 'Kassa 4711/TCP'"
  )
  if [ -n "$before" ]; then
    commands+=(-n "tarnivo before" --prepare "cp $orig $b"
      "TARNIVO_SYSTEM_DIR=${b%/drivers/etc/Services} $before Kassa 4711")
  fi
  if [ "$with_aug" = yes ]; then
    commands+=(-n augtool --prepare "cp $orig-lf $a"
      "augtool -A -t 'Services incl $a' -s \"set /files$a/service-name[. = 'kassa'][protocol = 'tcp']/port 4711\"")
  fi
  hyperfine --warmup 1 --runs "$n" --export-json "$work/$input.json" --style none \
    "${commands[@]}" >/dev/null 2>&1

  # Peak memory of one run each, in KiB.
  : > "$work/$input.mem"
  cp "$orig" "$t"; /usr/bin/time -f "tarnivo %M" -a -o "$work/$input.mem" \
    env TARNIVO_SYSTEM_DIR="$sysdir" "$tarnivo" Kassa 4711
  if [ -n "$before" ]; then
    cp "$orig" "$b"; /usr/bin/time -f "tarnivo before %M" -a -o "$work/$input.mem" \
      env TARNIVO_SYSTEM_DIR="${b%/drivers/etc/Services}" "$before" Kassa 4711
  fi
  cp "$orig" "$r"; /usr/bin/time -f "tarnivo /remove %M" -a -o "$work/$input.mem" \
    env TARNIVO_SYSTEM_DIR="${r%/drivers/etc/Services}" "$tarnivo" /remove Kassa
  /usr/bin/time -f "tarnivo /check %M" -a -o "$work/$input.mem" \
    env TARNIVO_SYSTEM_DIR="${c%/drivers/etc/Services}" "$tarnivo" /check Kassa 4711
  cp "$orig" "$s"; /usr/bin/time -f "sed -i %M" -a -o "$work/$input.mem" sed -i "$sed_edit" "$s"
  cp "$orig" "$f"; /usr/bin/time -f "durable limit %M" -a -o "$work/$input.mem" "$limit" "$f" kassa 'Kassa 4711/TCP'
  if [ "$with_aug" = yes ]; then
    cp "$orig-lf" "$a"; /usr/bin/time -f "augtool %M" -a -o "$work/$input.mem" augtool -A \
      -t "Services incl $a" -s "set /files$a/service-name[. = 'kassa'][protocol = 'tcp']/port 4711" >/dev/null
  fi
  # The system calls of one run each.
  : > "$work/$input.calls"
  calls() {  # calls NAME FILE COPY_FROM COMMAND...: of one run on a fresh copy of COPY_FROM
    local name=$1 file=$2 from=$3
    shift 3
    [ -z "$from" ] || cp "$from" "$file"
    # The system directory given to tarnivo by strace, so that no env runs
    # in the traced process.
    strace -c -f -o "$work/strace" -E TARNIVO_SYSTEM_DIR="${file%/drivers/etc/Services}" "$@" >/dev/null 2>&1
    # % time, seconds, usecs/call, calls, [errors,] total
    echo "$name $(awk '$NF == "total" { print $4 }' "$work/strace")" >> "$work/$input.calls"
  }
  calls tarnivo "$t" "$orig" "$tarnivo" Kassa 4711
  calls "tarnivo /remove" "$r" "$orig" "$tarnivo" /remove Kassa
  calls "tarnivo /check" "$c" "" "$tarnivo" /check Kassa 4711
  calls "tarnivo in place" "$u" "" "$tarnivo" Kassa 4711
  [ -z "$before" ] || calls "tarnivo before" "$b" "$orig" "$before" Kassa 4711
  calls "sed -i" "$s" "$orig" sed -i "$sed_edit" "$s"
  calls "durable limit" "$f" "$orig" "$limit" "$f" kassa 'Kassa 4711/TCP'

  # tarnivo, sed and the limit made the same edit, to the byte.
  cmp -s "$t" "$s" && cmp -s "$t" "$f" && grep -qix $'kassa 4711/tcp\r' "$t" ||
    { echo "$input: the edit was not made alike" >&2; exit 1; }
  # The check found the entry in place, and the file it read is unchanged.
  TARNIVO_SYSTEM_DIR=${c%/drivers/etc/Services} "$tarnivo" /check Kassa 4711 && cmp -s "$c" "$t" ||
    { echo "$input: the check did not find the entry in place, or changed the file" >&2; exit 1; }
  # The removal left every line but the service's.
  grep -aiv '^kassa[[:space:]]' "$orig" | cmp -s - "$r" ||
    { echo "$input: the removal left other lines than it should" >&2; exit 1; }

  /usr/bin/python3 - "$work/$input.json" "$work/$input.mem" "$input" "$(wc -c < "$orig")" "$work/$input.calls" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
mem = dict(line.rsplit(" ", 1) for line in open(sys.argv[2]).read().split("\n") if line)
calls = dict(line.rsplit(" ", 1) for line in open(sys.argv[5]).read().split("\n") if line)
size = int(sys.argv[4])
shown = f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.1f} kB"
print(f"\n{sys.argv[3]}: {shown}, {len(results[0]['times'])} runs each")
print(f"{'tool':<18}{'min ms':>9}{'median ms':>11}{'max ms':>9}{'peak KiB':>10}{'syscalls':>10}")
medians = {}
for r in results:
    t = [x * 1000 for x in r["times"]]
    medians[r["command"]] = statistics.median(t)
    print(f"{r['command']:<18}{min(t):>9.2f}{statistics.median(t):>11.2f}{max(t):>9.2f}"
          f"{mem.get(r['command'], '-'):>10}{calls.get(r['command'], '-'):>10}")
for other in ("tarnivo /remove", "tarnivo /check", "tarnivo in place"):
    if other in medians:
        print(f"{other + ' / tarnivo':<31} {medians[other] / medians['tarnivo']:.2f}x")
if "tarnivo /check" in medians:
    print(f"{'tarnivo /check / tarnivo in place':<31} {medians['tarnivo /check'] / medians['tarnivo in place']:.2f}x")
for mine in ("tarnivo", "tarnivo before"):
    if mine not in medians:
        continue
    for other in ("sed -i", "durable limit", "augtool"):
        if other in medians:
            print(f"{mine} / {other:<14} {medians[mine] / medians[other]:.2f}x")
PY
}

echo "cores: $(nproc)"
bench typical "$((runs * 3))" yes
# Augeas' services lens gives up on a file this long ("saving failed",
# parse_skel_failed), so it is left out here.
bench million "$runs" no
bench 4million "$(( runs < 5 ? runs : 5 ))" no
bench longline "$(( runs < 5 ? runs : 5 ))" no
bench longentry "$(( runs < 5 ? runs : 5 ))" no

# Peak memory does not grow with the lines: each long line beside the
# typical file.
echo
echo "peak memory of tarnivo, KiB:"
for input in typical million 4million longline longentry; do
  printf '  %-10s %s%s\n' "$input" "$(sed -n 's/^tarnivo \([0-9]*\)$/\1/p' "$work/$input.mem")" \
    "$([ -n "$before" ] && echo " (before: $(sed -n 's/^tarnivo before //p' "$work/$input.mem"))")"
done

# Instruction counts on the typical file.
echo
echo "instructions, typical file:"
t=$(setup typical tarnivo) s=$(setup typical sed)
cp "$work/typical" "$t"
instructions() {  # instructions TARNIVO: of one run on a fresh copy of the typical file
  cp "$work/typical" "$t"
  TARNIVO_SYSTEM_DIR=${t%/drivers/etc/Services} valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$1" Kassa 4711 2>&1 | sed -n 's/.*Collected : //p'
}
printf '  tarnivo         %s\n' "$(instructions "$tarnivo")"
[ -z "$before" ] || printf '  tarnivo before  %s\n' "$(instructions "$before")"
cp "$work/typical" "$s"
printf '  sed -i          %s\n' "$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
  sed -i "$sed_edit" "$s" 2>&1 | sed -n 's/.*Collected : //p')"
