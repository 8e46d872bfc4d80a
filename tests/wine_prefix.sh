# Sourced: a Wine prefix of its own at $prefix, made once (it takes seconds)
# and kept, with its services file saved as $orig to restore before each
# case (`reset` does); $etc is the directory that holds it.
export WINEDEBUG=-all WINEPREFIX=$prefix
unset DISPLAY WAYLAND_DISPLAY
command -v wine >/dev/null || { echo "FAIL: wine is not installed (run tests/install_deps.sh)"; exit 1; }
if [ ! -f "$prefix/.ready" ]; then
  rm -rf "$prefix"
  wineboot -i >/dev/null 2>&1 && wineserver -w || { echo "FAIL: wineboot"; exit 1; }
  touch "$prefix/.ready"
fi
etc=$prefix/drive_c/windows/system32/drivers/etc
orig=$prefix/services.orig
[ -f "$orig" ] || cp "$etc/services" "$orig"
# The prefix's services file as it came, alone in its directory.
reset() {
  rm -f "$etc"/[Ss][Ee][Rr][Vv][Ii][Cc][Ee][Ss]*
  cp "$orig" "$etc/services"
}
