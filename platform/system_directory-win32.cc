#include "platform/system_directory.h"

#include <windows.h>

#include "platform/file_exception.h"

const char kPathSeparator = '\\';

std::string SystemDirectoryOfThisSystem() {
  char buffer[kSystemDirectoryBufferSize];
  const UINT length = GetSystemDirectoryA(buffer, kSystemDirectoryBufferSize);
  // 0 is a failure; a length at or past the size is what the call needs.
  if (length == 0 || length >= kSystemDirectoryBufferSize) {
    throw CFileException("system directory", "cannot be obtained");
  }
  return std::string(buffer, length);
}
