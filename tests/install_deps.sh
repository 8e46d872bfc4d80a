#!/usr/bin/env bash
# Installs what building and testing both programs needs (Debian, as root).
set -euo pipefail
packages=(
  cmake make g++ libgtest-dev googletest clang libclang-rt-14-dev util-linux libacl1-dev libattr1-dev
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
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo dpkg --add-architecture i386
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
