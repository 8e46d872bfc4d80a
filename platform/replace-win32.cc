#include "platform/replace-win32.h"

#include "platform/file_exception.h"
#include "platform/system_error-win32.h"

std::string BackupPathFor(const std::string& target) { return target + ".tmp.bak"; }

namespace {

// `path` with its last component as the directory holds it, which may
// differ in case from how it was asked for: replaced under another
// spelling, Wine would give the file that spelling.
std::string AsSpeltOnDisk(const std::string& path) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return path;
  FindClose(search);
  const std::size_t slash = path.find_last_of("\\/");
  return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + found.cFileName;
}

}  // namespace

void ReplaceHeldFile(const std::string& temp, const std::string& target, bool holding,
                     const std::function<void()>& let_go, ReplaceFileFunction replace) {
  const std::string name = AsSpeltOnDisk(target);
  // With a backup name, a failure leaves each file under its own name or
  // the old one under the backup name, and Wine leaves none of its own.
  const std::string backup = BackupPathFor(target);
  BOOL replaced = replace(name.c_str(), temp.c_str(), backup.c_str(), 0, nullptr, nullptr);
  DWORD error = replaced ? ERROR_SUCCESS : GetLastError();
  if (!replaced && holding &&
      (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
       error == ERROR_UNABLE_TO_REMOVE_REPLACED)) {
    // A system that cannot move the old file aside while it is open.
    let_go();
    replaced = replace(name.c_str(), temp.c_str(), backup.c_str(), 0, nullptr, nullptr);
    error = replaced ? ERROR_SUCCESS : GetLastError();
  }
  if (!replaced && error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // The old file was moved aside and the new one could not follow it
    // under the name: the new one takes it now, or else the old one back.
    if (MoveFileExA(temp.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      replaced = TRUE;
    } else if (!MoveFileExA(backup.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
      throw CFileException(target, SystemReason(error) + "; its old content is in " + backup);
    }
  }
  if (!replaced) FailWithSystemError(target, error);
  // The old file, under the backup name. Held open by this process it goes
  // when the process lets go of it; nobody needs it any more.
  DeleteFileA(backup.c_str());
}
