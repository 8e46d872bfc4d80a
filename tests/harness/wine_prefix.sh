# Sourced: a Wine prefix of the test's own at $prefix, copied afresh from a
# template made once beside it (making one takes seconds, a copy one), or
# made at $prefix itself where WINEARCH asks for another kind. Its services file is saved
# as $orig, to restore before each case (`reset_services` does); $etc is the
# directory that holds it.
#
# However the test ends, by its own exit or stopped by a signal (Ctrl-C on
# ctest or on .ci/run), every process it started is ended, then its
# prefix's server, then the prefix goes, and last what the test gave
# `on_exit`. The prefix lies in a directory of its own ($home, the path
# the test was given): what a Wine started meanwhile makes beside the
# prefix goes with it.
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
command -v wine >/dev/null || { echo "FAIL: wine is not installed (run tests/install_deps.sh)"; exit 1; }
# Absolute, as Wine takes it, wherever the caller stands.
home=$(realpath -m "$prefix")
prefix=$home/prefix
export WINEPREFIX=$prefix
template=$(dirname "$home")/wine-template
making=

cleanups=()
on_exit() { cleanups+=("$1"); }
descendants() {  # descendants PID: every process below PID, from one look at the table
  ps -e -o pid=,ppid= 2>/dev/null | awk -v top="$1" '
    { parent[$1] = $2 }
    END { for (p in parent) for (q = parent[p]; q > 1; q = parent[q]) if (q == top) { print p; break } }'
}
# Every process of the prefix (and of a template being made), its server
# among them, known by the prefix in its environment: a program, or a
# server still starting.
of_prefix() {
  local pid
  for pid in $(grep -lzx -e "WINEPREFIX=$prefix" ${making:+-e "WINEPREFIX=$making"} /proc/[0-9]*/environ \
               2>/dev/null | cut -d/ -f3); do
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] || echo "$pid"
  done
}
# Killed until none is left, looked for again after each round: what one
# of them started meanwhile goes in the next. Killed rather than asked:
# the prefix goes, so nothing of it needs saving, and a server asked to end
# (wineserver -k) first saves the registry and ends its programs, which on
# a loaded machine takes longer than any bound a stop should have. A
# killed process ends by itself (half a minute is the bound for one stuck
# in the kernel).
stop_prefix() {
  local until=$((SECONDS + 30)) pids pid
  while [ "$SECONDS" -le "$until" ]; do
    pids=
    for pid in $(of_prefix); do [ -e "/proc/$pid" ] && pids+=" $pid"; done
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null
    sleep 0.1
  done
}
# The prefix's processes ended, what the test mounted in it unmounted, the
# prefix and its servers' directories gone: by leave_prefix, or by the
# watcher where the test's shell ended without it.
clean_prefix() {
  local dir servers=() server mounted
  for dir in "$prefix" ${making:+"$making"}; do
    [ -d "$dir" ] || continue
    # The server's directory, named by the prefix's device and inode, in
    # the user's own directory of Wine's servers, which stays.
    servers+=("server-$(stat -c %D "$dir")-$(printf %x "$(stat -c %i "$dir")")")
  done
  stop_prefix
  # What the test mounted in its prefix (in a mount namespace of its own)
  # goes first, or the prefix could not.
  for mounted in $(awk -v home="$home/" 'index($2, home) == 1 { print $2 }' /proc/self/mounts | sort -r); do
    umount -l "$mounted" 2>/dev/null
  done
  # The prefix first: a Wine that was still starting finds none to serve.
  rm -rf "$home" ${making:+"$making"}
  stop_prefix
  for server in "${servers[@]}"; do rm -rf "${TMPDIR:-/tmp}"/wine-*/"$server"; done
}
leave_prefix() {  # leave_prefix [STATUS]: the test's end, once, however it came
  local status=${1:-$?} pids pid round
  # Its own exit runs it again.
  [ -z "${leaving:-}" ] || return "$status"
  leaving=1
  # A second stop must not cut the cleanup short, nor a failing step in a
  # test that stops at the first, nor a test stopped while it had file
  # names left unexpanded.
  trap '' INT TERM HUP
  set +e +f
  trap - DEBUG
  # Ended before the prefix goes, so that none starts a Wine anew: asked
  # first, so that a compiler can remove its own files, then made to; what
  # one of them started meanwhile goes in the next round.
  for round in 1 2 3 4 5 6 7 8 9 10 11 12; do
    pids=
    # Those that looked (and the look itself) are over by now.
    for pid in $(descendants $$); do [ -e "/proc/$pid" ] && pids+=" $pid"; done
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    if [ "$round" -le 5 ]; then kill -TERM $pids 2>/dev/null; else kill -KILL $pids 2>/dev/null; fi
    sleep 0.1
  done
  clean_prefix
  local cleanup
  for cleanup in "${cleanups[@]}"; do eval "$cleanup"; done
  # The watcher last, with its sleep, which would outlive it: until here
  # it stands by to clean up should this shell end halfway. Its note goes
  # once it is gone.
  if [ -n "${watcher:-}" ]; then
    kill -KILL "$watcher" $(pgrep -P "$watcher") 2>/dev/null
    # Gone, or a zombie nobody has reaped yet, which writes nothing.
    for round in $(seq 50); do
      case $(sed -n 's/.*) \([A-Z]\).*/\1/p' "/proc/$watcher/stat" 2>/dev/null) in ""|Z) break ;; esac
      sleep 0.1
    done
  fi
  rm -f "$stopped" "$stopped.new"
  exit "$status"
}
trap leave_prefix EXIT
# The stops a test takes, each with the status it ends with. Each trap
# leaves at once: one that only exits, met by the watcher's note below in
# the DEBUG trap, at times ended the test without its EXIT trap.
stops=(INT:130 TERM:143 HUP:129)
for stop in "${stops[@]}"; do
  # shellcheck disable=SC2064
  trap "leave_prefix ${stop#*:}" "${stop%:*}"
done
# Wine's programs take no SIGINT: run in the foreground, one would keep the
# shell from its traps until it ended. Waited for instead, as a signal cuts
# a wait short; standard input stays the caller's. In a subshell (a test's
# background job, a command substitution), what stops it stops the program
# too: there bash cuts a wait short only for a signal it traps.
waited() {  # waited PROGRAM ARGS...
  local pid status
  command "$@" <&0 &
  pid=$!
  if [ "$BASHPID" != "$$" ]; then
    trap 'kill -TERM "$pid" 2>/dev/null; exit 130' INT
    trap 'kill -TERM "$pid" 2>/dev/null; exit 143' TERM
  fi
  wait "$pid"
  status=$?
  [ "$BASHPID" = "$$" ] || { trap - INT TERM; wait "$pid" 2>/dev/null; }
  return "$status"
}
wine() { waited wine "$@"; }
wineboot() { waited wineboot "$@"; }
wineserver() { waited wineserver "$@"; }
winepath() { waited winepath "$@"; }

make_prefix() {  # make_prefix DIR: counts as made once wineboot has finished
  rm -rf "$1"
  WINEPREFIX=$1 wineboot -i >/dev/null 2>&1 && WINEPREFIX=$1 wineserver -w && touch "$1/.ready"
}
rm -rf "$home"
mkdir -p "$home"
# The test's scratch folder ($work, where the test gave none), in its own
# directory: it goes with it however the test ends, a stop that falls
# between its making and any cleanup's registration included.
work=${work:-$home/work}
mkdir -p "$work"
# bash 5.2 drops a trap that falls due in a command substitution with
# another after it in the same command ("interrupt trap: line 2: unexpected
# EOF while looking for matching `)'"), and the test goes on as if no stop
# had come. So a watcher takes the stop as well: it leaves the status in
# $stopped, which the test looks for before each command of its own, and
# passes the signal on until the test takes it (leave_prefix ends it). The
# note is whole once it is there.
#
# The note stands beside the test's directory, not in it: a note written
# while the directory is being removed would keep it from going. It goes
# once the watcher, who writes it, is gone.
stopped=$home.stopped
rm -f "$stopped" "$stopped.new"
# Once the test's shell has ended, the watcher cleans up in its stead
# where it did not (a shell that died halfway through its cleanup, as bash
# at times does when a stop falls in a command substitution): the
# template it was making is the one named after it.
watch_stops() {
  local stop
  # Its own sleeps are none of the prefix's, which the test's cleanup
  # would end again and again.
  unset WINEPREFIX
  for stop in "${stops[@]}"; do
    # shellcheck disable=SC2064
    trap "echo ${stop#*:} >'$stopped.new' && mv '$stopped.new' '$stopped'; sleep 0.5; while kill -${stop%:*} $$ 2>/dev/null; do sleep 0.5; done
          after_the_test" "${stop%:*}"
  done
  while kill -0 $$ 2>/dev/null; do sleep 0.2; done
  after_the_test
}
after_the_test() {
  trap '' INT TERM HUP
  making=$template.new.$$
  if [ -e "$home" ] || [ -e "$making" ]; then
    [ -e "$making" ] || making=
    clean_prefix
  fi
  rm -f "$stopped" "$stopped.new"
  exit 0
}
# Not a job of the test's, which a `wait` for all of them would wait for.
watcher=$(watch_stops </dev/null >/dev/null 2>&1 & echo "$!")
# In the test's cases (functions) too, but not in its subshells, which
# leave_prefix must not end in its stead, nor in leave_prefix itself: there
# a call that returns at once would end a test run with `set -e` before
# anything of it is cleaned up.
set -T
trap '[ -n "${leaving:-}" ] || [ "$BASHPID" != "$$" ] || [ ! -e "$stopped" ] || { read -r status <"$stopped"; leave_prefix "$status"; }' DEBUG
# Made by the first test that needs it, under a name of its own until it
# is whole; the others wait for it.
exec 9>"$template.lock"
flock 9
if [ ! -f "$template/.ready" ]; then
  making=$template.new.$$
  # Wine's own kind, whatever the test that makes it asks for.
  (unset WINEARCH; make_prefix "$making") || { echo "FAIL: wineboot"; exit 1; }
  rm -rf "$template"
  mv "$making" "$template" && making=
fi
flock -u 9
exec 9>&-
if [ -n "${WINEARCH:-}" ] && ! grep -qx "#arch=$WINEARCH" "$template/system.reg"; then
  # Another kind of prefix than the template: one of the test's own.
  make_prefix "$prefix" || { echo "FAIL: wineboot"; exit 1; }
else
  # Windows' own programs, libraries and their data, all but a few MB of
  # the prefix's 1.3 GB, are shared with the template as hard links:
  # nothing here writes them in place. All else (the registry, the .ini
  # files, drivers\etc, the users' folders) is a copy of the test's own.
  cp -alT "$template" "$prefix" 2>/dev/null || { rm -rf "$prefix"; cp -aT "$template" "$prefix"; } ||
    { echo "FAIL: copying the Wine prefix"; exit 1; }
  windows=$prefix/drive_c/windows
  find "$prefix" -type f -links +1 \( -path "$windows/system32/drivers/etc/*" -o -not \( \
      -path "$windows/system32/*" -o -path "$windows/syswow64/*" -o -path "$windows/winsxs/*" -o \
      -iname '*.dll' -o -iname '*.exe' -o -iname '*.sys' -o -iname '*.ds' -o -iname '*.nls' -o \
      -iname '*.msstyles' \) \) -print0 |
    xargs -0 -r sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done' sh ||
    { echo "FAIL: copying the Wine prefix"; exit 1; }
fi
etc=$prefix/drive_c/windows/system32/drivers/etc
orig=$prefix/services.orig
cp "$etc/services" "$orig"
# The prefix's services file as it came, alone in its directory.
reset_services() {
  rm -f "$etc"/[Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*
  cp "$orig" "$etc/services"
}
# Another program holding FILE of drivers\etc for SECONDS (in MODE, see
# hold_file.cc), as the test's $hold (hold_file.exe): hold FILE SECONDS
# [MODE] starts it, sets holder, and returns once it holds; held SECONDS
# does so for the services file and checks that it holds.
hold() {
  rm -f "$prefix/drive_c/held"
  wine "$hold" "C:\\windows\\system32\\drivers\\etc\\$1" 'C:\held' "${@:2}" &
  holder=$!
  until_ready "$holder" -f "$prefix/drive_c/held"
}
held() {
  hold services "$1"
  check "holder is holding" yes "$([ -f "$prefix/drive_c/held" ] && echo yes)"
}
# The status a batch file wrote with `echo status %ERRORLEVEL% >C:\status.txt`.
batch_status() { tr -d '\r\n ' < "$prefix/drive_c/status.txt" | sed 's/^status//'; }
