#include "platform/text.h"

#include <windows.h>

const char kTextLineEnd[] = "\r\n";

void UpperCase(char* data, std::size_t size) {
  // The ANSI code page's rules, as the rest of the system compares names.
  CharUpperBuffA(data, static_cast<DWORD>(size));
}
