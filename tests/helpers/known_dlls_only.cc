// A program that imports the same known DLLs as Tarnivo.exe:
//   known_dlls_only              runs no code of its own, so whatever the
//                                system loads from beside it is loaded
//                                before any program code runs;
//   known_dlls_only load NAME    loads NAME by name, as a careless program
//                                would, so that a test sees its detector work;
//   known_dlls_only restricted NAME
//                                the same after Tarnivo.exe's own restriction
//                                of the DLL search.
#include <ole2.h>
#include <windows.h>

#include <cstring>

#include "platform/system/system-win32.h"

int main(int argc, char** argv) {
  if (argc == 3) {
    if (std::strcmp(argv[1], "restricted") == 0) RestrictDllSearchToSystemDirectory();
    return LoadLibraryA(argv[2]) != nullptr ? 0 : 1;
  }
  // Referred to, so that the DLLs are imported, but never called.
  if (argc < 0) {
    OleInitialize(nullptr);
    MessageBoxA(nullptr, "", "", MB_OK);
  }
  return 0;
}
