# Sourced: a Wine prefix of the test's own at $prefix, copied afresh from a
# template made once beside it (making one takes seconds, a copy one), or
# made at $prefix itself for another WINEARCH; `remove_prefix` stops its
# server and takes it away, as each test does however it ends. Its services
# file is saved as $orig, to restore before each case (`reset` does); $etc
# is the directory that holds it.
export WINEDEBUG=-all WINEPREFIX=$prefix
unset DISPLAY WAYLAND_DISPLAY
command -v wine >/dev/null || { echo "FAIL: wine is not installed (run tests/install_deps.sh)"; exit 1; }
make_prefix() {  # make_prefix DIR
  rm -rf "$1"
  WINEPREFIX=$1 wineboot -i >/dev/null 2>&1 && WINEPREFIX=$1 wineserver -w && touch "$1/.ready"
}
rm -rf "$prefix"
if [ -n "${WINEARCH:-}" ]; then
  make_prefix "$prefix" || { echo "FAIL: wineboot"; exit 1; }
else
  template=$(dirname "$prefix")/wine-template
  # Made by the first test that needs it; the others wait for it.
  (flock 9 && { [ -f "$template/.ready" ] || make_prefix "$template"; }) 9>"$template.lock" ||
    { echo "FAIL: wineboot"; exit 1; }
  # Windows' own programs and libraries, most of the prefix's 1.3 GB, are
  # shared with the template as hard links: nothing here writes them in
  # place. All else (the registry, drivers\etc, the users' folders) is a
  # copy of the test's own.
  cp -al "$template" "$prefix" 2>/dev/null || { rm -rf "$prefix"; cp -a "$template" "$prefix"; } ||
    { echo "FAIL: copying the Wine prefix"; exit 1; }
  windows=$prefix/drive_c/windows
  find "$prefix" -type f -links +1 \( -path "$windows/system32/drivers/*" -o -not \( \
      -path "$windows/system32/*" -o -path "$windows/syswow64/*" -o -path "$windows/winsxs/*" \) \) -print0 |
    xargs -0 -r sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done' sh ||
    { echo "FAIL: copying the Wine prefix"; exit 1; }
fi
remove_prefix() {
  wineserver -k 2>/dev/null
  rm -rf "$prefix"
}
etc=$prefix/drive_c/windows/system32/drivers/etc
orig=$prefix/services.orig
cp "$etc/services" "$orig"
# The prefix's services file as it came, alone in its directory.
reset() {
  rm -f "$etc"/[Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*
  cp "$orig" "$etc/services"
}
