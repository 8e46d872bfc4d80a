#include "platform/fs/error_kind-win32.h"

#include "platform/watch/unanswered_calls.h"

#include "platform/syscalls/system_calls-win32.h"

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

bool DeletePending(const std::string& path) {
  return SystemCalls().get_file_attributes(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetLastError() == ERROR_ACCESS_DENIED;
}

CFileException::Kind KindOfError(DWORD error, Win32FailedStep step, const std::string& path, bool deleted) {
  constexpr CFileException::Kind held = CFileException::sharingViolation;
  constexpr CFileException::Kind other = CFileException::genericException;
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return held;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return step == Win32FailedStep::kNameOfHeld ? held : CFileException::fileNotFound;
    case ERROR_ACCESS_DENIED:
      if (step == Win32FailedStep::kReplacement) return held;
      // Where nothing was deleted and nothing is pending, a file or folder
      // the process may not write.
      if (step == Win32FailedStep::kNameOfHeld || step == Win32FailedStep::kCreation) {
        return deleted || DeletePending(path) ? held : other;
      }
      return other;
    case ERROR_FILE_EXISTS:
      // Wine's answer for a name still delete-pending.
      return step == Win32FailedStep::kCreation && (deleted || DeletePending(path)) ? held : other;
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
      return step == Win32FailedStep::kReplacement ? held : other;
    default:
      return other;
  }
}

void FailWithSystemError(const std::string& path, DWORD error) {
  FailWithSystemError(path, error, KindOfError(error));
}

void FailWithSystemError(const std::string& path, DWORD error, CFileException::Kind kind) {
  // Cancelled by the watch: what matters is what did not answer.
  if (error == ERROR_OPERATION_ABORTED && CallWasCancelled()) {
    throw CFileException(path, UnansweredReason(), CFileException::unanswered);
  }
  throw CFileException(path, SystemReason(error), kind);
}
