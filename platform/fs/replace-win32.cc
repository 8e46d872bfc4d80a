#include "platform/fs/replace-win32.h"

#include "platform/base/file_exception.h"
#include "platform/fs/error_kind-win32.h"
#include "platform/system/system-win32.h"
#include "platform/syscalls/system_calls-win32.h"

namespace {

// Whether another process has `path` open in a way that keeps it from
// being moved: a virus scanner's or indexer's look at a fresh file. This
// process's own handle shares deleting, so it never counts.
bool HeldByAnother(const std::string& path) {
  const HANDLE file = SystemCalls().create_file(path.c_str(), DELETE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  SystemCalls().close_handle(file);
  return false;
}

// Whether something holds one of the files for now (KindOfError says
// when).
bool PassingHold(DWORD error) {
  return KindOfError(error, Win32FailedStep::kReplacement) == CFileException::sharingViolation;
}

}  // namespace

void ReplaceHeldFile(const std::string& temp, const std::string& target, const std::string& spelt,
                     const std::string& backup, bool holding, const std::function<void()>& let_go) {
  const auto replace = SystemCalls().replace_file;
  const std::string& name = spelt;
  // With a backup name, a failure leaves each file under its own name or
  // the old one under the backup name, and Wine leaves none of its own.
  BOOL replaced = replace(name.c_str(), temp.c_str(), backup.c_str(), 0, nullptr, nullptr);
  DWORD error = replaced ? ERROR_SUCCESS : GetLastError();
  // A read-only file is refused however long one waits. Windows refuses to
  // open it for writing already; Wine, run as root, gets as far as here.
  if (!replaced && error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = SystemCalls().get_file_attributes(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      throw CFileException(target, kReadOnlyReason);
    }
  }
  if (!replaced && holding && PassingHold(error) && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
      !HeldByAnother(temp) && !HeldByAnother(name)) {
    // Nobody else holds either file: a system that cannot move the old
    // file aside while this process has it open.
    let_go();
    replaced = replace(name.c_str(), temp.c_str(), backup.c_str(), 0, nullptr, nullptr);
    error = replaced ? ERROR_SUCCESS : GetLastError();
  }
  if (!replaced && error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // The old file was moved aside and the new one could not follow it
    // under the name: the new one takes it now, or else the old one back.
    if (SystemCalls().move_file(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      replaced = TRUE;
    } else {
      const DWORD move_error = GetLastError();
      if (!SystemCalls().move_file(backup.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
        // Taken before anything else may change it.
        const DWORD back_error = GetLastError();
        // Left as a crash between the renames leaves it, which the next
        // pass mends once nobody holds the old file.
        throw CFileException(target, SystemReason(error) + "; its old content is in " + backup,
                             PassingHold(back_error) ? CFileException::sharingViolation
                                                     : CFileException::genericException);
      }
      // Each under its own name again: held for as long as the new file is.
      if (PassingHold(move_error)) error = move_error;
    }
  }
  if (!replaced) {
    FailWithSystemError(target, error, KindOfError(error, Win32FailedStep::kReplacement));
  }
}
