#!/usr/bin/python3
"""Writes a ZIP that is the same, byte for byte, on every build of one
commit: fixed entry order, times and permissions, no extra fields.
make_zip.py OUT.zip SOURCE_DIR NAME=FILE[:text] ...
A :text file gets CR LF line ends, for Windows' own editors. The time is
$SOURCE_DATE_EPOCH, else the commit's, else the earliest a ZIP can hold."""
import os
import subprocess
import sys
import time
import zipfile


def stamp(source_dir):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return 315532800  # 1980-01-01


def main():
    out, source_dir, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
    date_time = time.gmtime(max(stamp(source_dir), 315532800))[:6]
    with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for entry in sorted(entries):
            name, source = entry.split("=", 1)
            path, _, kind = source.partition(":")
            data = open(path, "rb").read()
            if kind == "text":
                data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS: no Unix owner or mode
            info.external_attr = 0x20  # archive
            archive.writestr(info, data)
    os.replace(out + ".part", out)


main()
