#include "platform/system_error-win32.h"

#include "platform/file_exception.h"

std::string SystemReason(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = length && text ? std::string(text, length) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

CFileException::Kind KindOfError(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return CFileException::sharingViolation;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return CFileException::fileNotFound;
    default:
      return CFileException::genericException;
  }
}

void FailWithSystemError(const std::string& path, DWORD error) {
  FailWithSystemError(path, error, KindOfError(error));
}

void FailWithSystemError(const std::string& path, DWORD error, CFileException::Kind kind) {
  throw CFileException(path, SystemReason(error), kind);
}
