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

# What a binary scanner (winchecksec, BinSkim) asks of an image that runs
# as LocalSystem, read from the headers; FORCE_INTEGRITY stays clear, as it
# needs a signature that Windows' code integrity trusts.
flags = {"DYNAMIC_BASE": 0x0040, "FORCE_INTEGRITY": 0x0080, "NX_COMPAT": 0x0100, "NO_SEH": 0x0400,
         "GUARD_CF": 0x4000, "TERMINAL_SERVER_AWARE": 0x8000}
check("DllCharacteristics", {"DYNAMIC_BASE", "NX_COMPAT", "NO_SEH", "GUARD_CF", "TERMINAL_SERVER_AWARE"},
      {name for name, bit in flags.items() if characteristics & bit})
fixups = sum(1 for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for entry in block.entries
             if entry.type == 3)  # IMAGE_REL_BASED_HIGHLOW
check("relocations: HIGHLOW fixups", True, fixups > 1000)
write, execute, shared = 0x80000000, 0x20000000, 0x10000000
check("no section both writable and executable", [],
      [section_name(s) for s in pe.sections if s.Characteristics & write and s.Characteristics & execute])
check("no shared writable section", [],
      [section_name(s) for s in pe.sections if s.Characteristics & write and s.Characteristics & shared])


def section_of(va):
    rva = va - pe.OPTIONAL_HEADER.ImageBase
    return next((s for s in pe.sections if s.VirtualAddress <= rva < s.VirtualAddress + s.Misc_VirtualSize), None)


# IMAGE_LOAD_CONFIG_DIRECTORY32 by its PE/COFF offsets, bounded by its own
# Size (pefile's 32-bit layout misreads the fields after offset 144).
directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[10]
config = pe.get_data(directory.VirtualAddress, directory.Size) if directory.VirtualAddress else b""
config_size = struct.unpack_from("<I", config, 0)[0] if len(config) >= 4 else 0
check("a load configuration up to the CFG and long-jump fields", True, config_size >= 120 and len(config) >= config_size)
field = lambda offset: struct.unpack_from("<I", config, offset)[0] if config_size >= offset + 4 else 0
check("no SE handler table, as NO_SEH says", (0, 0), (field(64), field(68)))
check_pointer, function_table, function_count, guard_flags = field(72), field(80), field(84), field(88)
check("CFG: instrumented, with its function table", (0x100, 0x400, True, True),
      (guard_flags & 0x100, guard_flags & 0x400, function_count > 50, section_of(function_table) is not None))
holder = section_of(check_pointer)
check("CFG: the check pointer in the image, read-only", (True, 0),
      (holder is not None, holder.Characteristics & write if holder else None))
code = [s for s in pe.sections if s.Characteristics & execute]
# mingw-w64's code reaches data of other objects through a read-only
# pointer to it (.refptr): the check pointer's own address, or such a slot.
targets = {check_pointer}
for s in pe.sections:
    if not s.Characteristics & execute:
        data, start = s.get_data(), pe.OPTIONAL_HEADER.ImageBase + s.VirtualAddress
        targets |= {start + at for at in range(0, len(data) - 3, 4)
                    if struct.unpack_from("<I", data, at)[0] == check_pointer}
check("CFG: the code reaches the check pointer", True,
      sum(s.get_data().count(struct.pack("<I", target)) for s in code for target in targets) > 50)
# IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS with CET_COMPAT.
extended = [pe.get_data(d.struct.AddressOfRawData, 4) for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])
            if d.struct.Type == 20]
check("CET: shadow-stack compatible", [True], [bool(struct.unpack("<I", data)[0] & 1) for data in extended])


def symbols(image):
    """{name: address} of a COFF symbol table (the debug file's)."""
    found = {}
    header = image.FILE_HEADER
    table, count = header.PointerToSymbolTable, header.NumberOfSymbols
    strings = table + 18 * count
    data = image.__data__
    i = 0
    while i < count:
        raw = data[table + 18 * i:table + 18 * i + 18]
        value, number, _, _, aux = struct.unpack_from("<IhHBB", raw, 8)
        if raw[:4] == b"\0\0\0\0":
            offset = strings + struct.unpack_from("<I", raw, 4)[0]
            name = data[offset:data.find(b"\0", offset)].decode()
        else:
            name = raw[:8].rstrip(b"\0").decode(errors="replace")
        if 0 < number <= len(image.sections):
            found[name] = image.OPTIONAL_HEADER.ImageBase + image.sections[number - 1].VirtualAddress + value
        i += 1 + aux
    return found


# Stack cookies: libssp's check, called from the functions that have a
# buffer, by `call rel32`; its address from the symbols the debug file keeps.
debug_symbols = symbols(pefile.PE(exe + ".debug", fast_load=True)) if os.path.exists(exe + ".debug") else {}
stack_chk_fail = debug_symbols.get("___stack_chk_fail")
calls = 0
for s in code:
    data, start = s.get_data(), pe.OPTIONAL_HEADER.ImageBase + s.VirtualAddress
    at = data.find(b"\xe8")
    while 0 <= at <= len(data) - 5:
        if start + at + 5 + struct.unpack_from("<i", data, at + 1)[0] == stack_chk_fail:
            calls += 1
        at = data.find(b"\xe8", at + 1)
check("stack cookies: __stack_chk_fail called", True, stack_chk_fail is not None and calls > 20)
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
