// Holds a file open, as another Windows program might: without sharing,
// with `write` for writing, sharing only reading (an editor, a writer that
// keeps other writers out), or with `delete` for reading, sharing reading
// and deleting (a virus scanner's look, which lets the file be deleted and
// keeps it delete-pending until it lets go):
// hold_file FILE READY SECONDS [write|delete]. Creates READY once the file
// is held.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const bool write = argc == 5 && std::strcmp(argv[4], "write") == 0;
  const bool deleting = argc == 5 && std::strcmp(argv[4], "delete") == 0;
  const DWORD sharing = write ? FILE_SHARE_READ : deleting ? FILE_SHARE_READ | FILE_SHARE_DELETE : 0;
  const HANDLE file = CreateFileA(argv[1], write ? GENERIC_WRITE : GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const HANDLE ready =
      CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(ready);
  Sleep(static_cast<DWORD>(std::atoi(argv[3])) * 1000);
  CloseHandle(file);
  return 0;
}
