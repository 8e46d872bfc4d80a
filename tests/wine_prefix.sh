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
  cp -a "$template" "$prefix" || { echo "FAIL: copying the Wine prefix"; exit 1; }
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
