#!/usr/bin/python3
"""Reads Tarnivo.exe back: the kind of file, its imports and its resources.
win32_executable.py TARNIVO_EXE RESOURCES_DIR"""
import os
import re
import struct
import sys

import pefile

exe, resources = sys.argv[1], sys.argv[2]
# The build's version, as CMake gives it to every test.
version = os.environ["TARNIVO_VERSION"]
major, minor, patch, tweak = (int(n) for n in version.split("."))
failures = []
passes = 0


def check(what, expected, actual):
    global passes
    if expected == actual:
        passes += 1
    else:
        failures.append(what)
        print(f"FAIL {what}\n  expected: {expected!r}\n  actual:   {actual!r}")


pe = pefile.PE(exe)
check("PE32", 0x10B, pe.OPTIONAL_HEADER.Magic)
check("i386", 0x14C, pe.FILE_HEADER.Machine)
check("graphical subsystem", 2, pe.OPTIONAL_HEADER.Subsystem)

# Windows' known DLLs on every system from 7 to 11: always taken from the
# system directory. Any other import is looked for beside the program first,
# before any of its code could prevent it.
known_dlls = {"advapi32.dll", "comdlg32.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll",
              "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll",
              "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
              "user32.dll", "wldap32.dll", "ws2_32.dll"}
imports = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
check("imports only known DLLs", set(), imports - known_dlls)
delayed = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])}
check("delay-loads nothing", set(), delayed)
dynamic_base, nx_compat = 0x0040, 0x0100
characteristics = pe.OPTIONAL_HEADER.DllCharacteristics
check("ASLR and DEP", (True, True),
      (bool(characteristics & dynamic_base), bool(characteristics & nx_compat)))


def section_name(section):
    """Names longer than eight bytes stand in the COFF string table as "/offset"."""
    name = section.Name.rstrip(b"\0").decode()
    if not name.startswith("/"):
        return name
    table = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    start = table + int(name[1:])
    return pe.__data__[start:pe.__data__.find(b"\0", start)].decode()


sections = [section_name(s) for s in pe.sections]
check("relocations for ASLR", True, ".reloc" in sections)
check("no debug sections", [], [name for name in sections if name.startswith(".debug")])
functions = {imp.name.decode() for entry in pe.DIRECTORY_ENTRY_IMPORT for imp in entry.imports if imp.name}
check("turns Windows' own error boxes off", True, "SetErrorMode" in functions)
check("reads its standard error handle", True, "GetStdHandle" in functions)


def resource(type_id, name_id):
    """(language, bytes) of each resource of that type and id."""
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            if name.id != name_id:
                continue
            for lang in name.directory.entries:
                data = lang.data.struct
                found.append((lang.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def string(number):
    blocks = resource(6, number // 16 + 1)  # RT_STRING, 16 strings a block
    if not blocks:
        return None
    language, data = blocks[0]
    offset = 0
    for index in range(16):
        (length,) = struct.unpack_from("<H", data, offset)
        text = data[offset + 2:offset + 2 + 2 * length].decode("utf-16-le")
        offset += 2 + 2 * length
        if index == number % 16:
            return language, text
    return None


header = open(f"{resources}/strings.h", encoding="cp1252").read()
ole_text = re.search(r'IDP_OLE_INIT_FAILED_TEXT "([^"]*)"', header).group(1)
check("string 57344", (0x407, "Tarnivo"), string(57344))
check("string 100", (0x407, ole_text), string(100))

groups = resource(14, 128)  # RT_GROUP_ICON
check("one icon group 128, German", [0x407], [lang for lang, _ in groups])
if groups:
    data = groups[0][1]
    _, _, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        images.append((width or 256, height or 256, bits))
        check(f"icon image {icon_id} stored", 1, len(resource(3, icon_id)))
    check("icon images", sorted((s, s, b) for s in (48, 32, 16) for b in (4, 8, 24)), sorted(images))

manifests = resource(24, 1)  # RT_MANIFEST, the program's own
check("one manifest 1", 1, len(manifests))
if manifests:
    import xml.etree.ElementTree as ET
    root = ET.fromstring(manifests[0][1])
    identity = root.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
    check("the manifest's version", version, identity.get("version") if identity is not None else None)
    level = root.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
    check("runs as invoked, never virtualized", ("asInvoker", "false"),
          (level.get("level"), level.get("uiAccess")) if level is not None else None)
    supported = {e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")}
    check("supported from Vista to 10 and 11", {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
    }, supported)

def messages(data):
    """{id: text} of a message table resource."""
    found = {}
    (blocks,) = struct.unpack_from("<I", data, 0)
    for b in range(blocks):
        low, high, offset = struct.unpack_from("<III", data, 4 + 12 * b)
        for message_id in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", data, offset)
            raw = data[offset + 4:offset + length]
            found[message_id] = raw.decode("utf-16-le" if flags & 1 else "cp1252").rstrip("\0")
            offset += length
    return found


# The event log's descriptions: one message per kind of failure, error
# severity in each ID, and a warning for a change that may not last; the
# reason line is the only text of each.
tables = resource(11, 1)  # RT_MESSAGETABLE
check("message table 1, German and English", [0x407, 0x409], sorted(lang for lang, _ in tables))
for language, data in tables:
    check(f"message table {language:#x}: Event IDs 1 to 5 and 7 to 9 of error severity, 6 a warning, the reason alone",
          {**{0xC0000000 | n: "%1%0\n" for n in (1, 2, 3, 4, 5, 7, 8, 9)}, 0x80000006: "%1%0\n"}, messages(data))

versions = resource(16, 1)  # RT_VERSION
check("version block 1, German", [0x407], [lang for lang, _ in versions])
fixed = pe.VS_FIXEDFILEINFO[0]
numbers = (major << 16 | minor, patch << 16 | tweak)
check("file version", numbers, (fixed.FileVersionMS, fixed.FileVersionLS))
check("product version", numbers, (fixed.ProductVersionMS, fixed.ProductVersionLS))
check("file flags", 0, fixed.FileFlags)
check("Windows 32-bit", 0x4, fixed.FileOS)
check("application", 0x1, fixed.FileType)
tables, translations = {}, []
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            tables[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
    elif info.Key == b"VarFileInfo":
        for var in info.Var:
            translations.extend(int(x, 16) for x in var.entry.get(b"Translation", b"").split())
check("one string table 040704e4", ["040704e4"], list(tables))
strings = tables.get("040704e4", {})
check("FileVersion and ProductVersion", [version, version], [strings.get("FileVersion"), strings.get("ProductVersion")])
check("InternalName", "Tarnivo.exe", strings.get("InternalName"))
check("OriginalFilename", "Tarnivo.exe", strings.get("OriginalFilename"))
check("translation", [0x407, 1252], translations)

print(f"executable: {passes} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
