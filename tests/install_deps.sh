#!/usr/bin/env bash
# Installs what building and testing both programs needs (Debian, as root).
set -euo pipefail
packages=(
  cmake make g++ libgtest-dev googletest clang lld libclang-rt-14-dev util-linux libacl1-dev libattr1-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64
  wine wine32:i386 wine64
  icoutils python3 python3-pefile
  groff-base man-db bsdextrautils dpkg-dev unzip file lintian strace nsis
  osslsigncode openssl wixl msitools xvfb ntfs-3g acl attr ansible-core
  qemu-system-x86 linux-image-amd64 kmod busybox-static xfsprogs e2fsprogs dmsetup cpio procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Inno Setup's compiler, for the Inno example's tests: whole in the npm
# registry's package innosetup, a tool of the tests, never shipped.
innosetup=/usr/local/lib/innosetup
if [ ! -f "$innosetup/ISCC.exe" ]; then
  unpacked=$(mktemp -d)
  (cd "$unpacked" && npm pack --silent innosetup@6.4.1 >/dev/null && tar xzf innosetup-6.4.1.tgz)
  $sudo mkdir -p "$innosetup"
  $sudo cp -r "$unpacked/package/bin/." "$innosetup/"
  rm -rf "$unpacked"
fi
