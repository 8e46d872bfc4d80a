// Reads one event's description from a program's message table as Event
// Viewer does: the module loaded as data, the message formatted with the
// event's insertion strings. format_message MODULE ID STRING
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return 3;
  const DWORD id = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
  DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(argv[3])};
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, id, 0,
      reinterpret_cast<char*>(&text), 0, reinterpret_cast<va_list*>(strings));
  if (length == 0) return 4;
  std::fwrite(text, 1, length, stdout);
  LocalFree(text);
  return 0;
}
