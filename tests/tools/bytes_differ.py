#!/usr/bin/env python3
"""Where two builds of one file differ: bytes_differ.py A B

Prints nothing and exits 0 where A and B are the same bytes. Else it
prints each run of differing bytes (at most twenty), with where it lies:
in a PE image the header field (the checksum, the time stamp), the
section, or the debug directory's CodeView record; in a ZIP or a Debian
package (an ar archive) the member; and exits 1.
"""
import struct
import sys
import zipfile


def runs(a, b):
    """Runs of differing offsets, as (start, end) pairs."""
    found, start = [], None
    for i in range(max(len(a), len(b))):
        differs = i >= len(a) or i >= len(b) or a[i] != b[i]
        if differs and start is None:
            start = i
        elif not differs and start is not None:
            found.append((start, i))
            start = None
    if start is not None:
        found.append((start, max(len(a), len(b))))
    return found


def pe_places(data):
    """(start, end, name) of the places of a PE image worth naming."""
    import pefile
    pe = pefile.PE(data=data, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    header = pe.FILE_HEADER.get_file_offset()
    optional = pe.OPTIONAL_HEADER.get_file_offset()
    places = [(header + 4, header + 8, "the header's time stamp"),
              (optional + 64, optional + 68, "the PE checksum")]
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        start = entry.struct.PointerToRawData
        places.append((start, start + entry.struct.SizeOfData,
                       "the debug directory's record (CodeView's GUID and age)"))
    for section in pe.sections:
        start = section.PointerToRawData
        name = section.Name.rstrip(b"\0").decode(errors="replace")
        places.append((start, start + section.SizeOfRawData, f"section {name}"))
    places.append((0, pe.OPTIONAL_HEADER.SizeOfHeaders, "the headers"))
    return places


def zip_places(path):
    with zipfile.ZipFile(path) as z:
        return [(i.header_offset, i.header_offset + 30 + len(i.filename) + len(i.extra) + i.compress_size,
                 f"member {i.filename}") for i in z.infolist()]


def ar_places(data):
    places, at = [], 8
    while at + 60 <= len(data):
        name = data[at:at + 16].decode(errors="replace").strip().rstrip("/")
        size = int(data[at + 48:at + 58].decode().strip() or 0)
        places.append((at, at + 60 + size, f"member {name}"))
        at += 60 + size + (size & 1)
    return places


def main():
    path_a, path_b = sys.argv[1:3]
    with open(path_a, "rb") as f:
        a = f.read()
    with open(path_b, "rb") as f:
        b = f.read()
    differing = runs(a, b)
    if not differing:
        return 0
    places = []
    try:
        if a[:2] == b"MZ":
            places = pe_places(a)
        elif a[:4] == b"PK\x03\x04":
            places = zip_places(path_a)
        elif a[:8] == b"!<arch>\n":
            places = ar_places(a)
    except Exception as e:  # a file too broken to read: the offsets alone
        print(f"(not read as its kind: {e})")
    print(f"{path_a} and {path_b}: {sum(e - s for s, e in differing)} bytes differ"
          + (f" (sizes {len(a)} and {len(b)})" if len(a) != len(b) else ""))
    for start, end in differing[:20]:
        where = [name for s, e, name in places if s <= start < e]
        print(f"  0x{start:x}..0x{end - 1:x}: {where[0] if where else 'outside any named place'}")
    if len(differing) > 20:
        print(f"  and {len(differing) - 20} runs more")
    return 1


sys.exit(main())
