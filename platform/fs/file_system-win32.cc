#include "platform/fs/file_system.h"
#include "platform/fs/file_system_sides.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/handles-win32.h"
#include "platform/fs/replace-win32.h"
#include "platform/syscalls/system_calls-win32.h"
#include "platform/system/system.h"
#include "platform/fs/error_kind-win32.h"
#include "platform/system/system-win32.h"

namespace {

// The attributes a services file may carry over; read-only is not among
// them, as a read-only file is never opened for the rewrite.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

class Win32FileSystem : public SideFileSystem {
 public:
  FileHandle OpenToReplace(const std::string& path) override {
    // Sharing reading and deleting: other programs may read the file
    // meanwhile (a name lookup, a scanner), none may write it, and the
    // replacement may still move it aside. Other runs are kept out by the
    // lock. Access denied here is no passing hold: a run without the rights.
    const FileHandle id = OpenRegular(path, FILE_SHARE_READ | FILE_SHARE_DELETE);
    // A read-only file is never replaced, however long one waits.
    BY_HANDLE_FILE_INFORMATION info = {};
    const BOOL got = SystemCalls().get_file_information(Handle(id), &info);
    if (!got) {
      const DWORD error = GetLastError();
      Close(id);
      FailWithSystemError(path, error, CFileException::genericException);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      Close(id);
      throw CFileException(path, kReadOnlyReason);
    }
    return id;
  }

  FileHandle OpenToLook(const std::string& path) override {
    // Sharing everything: a run's hold, another writer's and the
    // replacement's moves all go on as if this handle were not there.
    return OpenRegular(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  }

  void Lock(FileHandle file, const std::string& path) override {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(kRunLockByte);
    at.OffsetHigh = static_cast<DWORD>(kRunLockByte >> 32);
    if (!SystemCalls().lock_file(Handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      FailWithSystemError(path);  // a lock violation: another run's
    }
    BY_HANDLE_FILE_INFORMATION held, named;
    if (!SystemCalls().get_file_information(Handle(file), &held)) FailWithSystemError(path);
    const HANDLE now = SystemCalls().create_file(path.c_str(), FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // Gone, or delete-pending: in the middle of another run's replacement.
      FailWithSystemError(path, error, KindOfError(error, Win32FailedStep::kNameOfHeld, path));
    }
    const BOOL got = SystemCalls().get_file_information(now, &named);
    const DWORD error = GetLastError();
    SystemCalls().close_handle(now);
    if (!got) FailWithSystemError(path, error);
    // Whoever held it before may have replaced it meanwhile.
    if (!IdentityOf(held).SameFileAs(IdentityOf(named))) {
      throw CFileException(path, "replaced by another process", KindOfError(ERROR_SHARING_VIOLATION));
    }
  }

  FileHandle Create(const std::string& path) override {
    const DWORD attributes = SystemCalls().get_file_attributes(path.c_str());
    // A file that stood under the name is a stale one, deleted first.
    const bool stood = attributes != INVALID_FILE_ATTRIBUTES;
    if (stood) {
      if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        throw CFileException(path, "exists and is not a regular file");
      }
      if (!SystemCalls().delete_file(path.c_str())) FailWithSystemError(path);
    }
    const HANDLE file = SystemCalls().create_file(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A scanner's look at the last one, which sharing deleting keeps it
      // delete-pending under the name: Windows answers access denied, Wine
      // that it exists. Where nothing was deleted and nothing is pending,
      // access denied is a directory the process may not write. While the
      // run holds the services file no other run creates this name.
      FailWithSystemError(path, error, KindOfError(error, Win32FailedStep::kCreation, path, stood));
    }
    return Add(file, path);
  }

  std::size_t Read(FileHandle file, std::uint64_t offset, char* data, std::size_t size) override {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!SystemCalls().read_file(Handle(file), data, static_cast<DWORD>(size), &read, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return 0;
      FailWithSystemError(PathOf(file));
    }
    return read;
  }

  void Write(FileHandle file, const char* data, std::size_t size) override {
    WriteAll(
        data, size,
        [&](const char* part, std::size_t left) {
          DWORD written = 0;
          const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
          if (!SystemCalls().write_file(Handle(file), part, chunk, &written, nullptr)) {
            FailWithSystemError(PathOf(file));
          }
          return static_cast<std::size_t>(written);
        },
        [&] { FailWithSystemError(PathOf(file), ERROR_WRITE_FAULT); });
  }

  void CopyRange(FileHandle from, std::uint64_t offset, std::uint64_t size, FileHandle to) override {
    CopyRangeThroughBuffer(*this, from, offset, size, to, PathOf(from));
  }

  void CopyAttributes(FileHandle from, FileHandle to) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!SystemCalls().get_file_information(Handle(from), &info)) FailWithSystemError(PathOf(from));
    FILE_BASIC_INFO basic = {};  // times of zero stay as they are
    basic.FileAttributes = (info.dwFileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    if (!SystemCalls().set_file_information(Handle(to), FileBasicInfo, &basic, sizeof basic)) {
      FailWithSystemError(PathOf(to));
    }
    // The security goes over with the replacement itself.
  }

  FileIdentity Identify(FileHandle file) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!SystemCalls().get_file_information(Handle(file), &info)) FailWithSystemError(PathOf(file));
    return IdentityOf(info);
  }

  void Sync(FileHandle file) override {
    if (!SystemCalls().flush_file_buffers(Handle(file))) FailWithSystemError(PathOf(file));
  }

  void Close(FileHandle file) override {
    // The folder a kept file was held in is let go of with it.
    LetGoBeside(file);
    DWORD error = ERROR_SUCCESS;
    paths_.Close(
        file, [&] { return SystemCalls().close_handle(Handle(file)) || ((error = GetLastError()), false); },
        [&](const std::string& path) { FailWithSystemError(path, error); });
  }

  void Remove(const std::string& path) override {
    if (!SystemCalls().delete_file(path.c_str())) FailWithSystemError(path);
  }

  bool Exists(const std::string& path) override {
    return SystemCalls().get_file_attributes(path.c_str()) != INVALID_FILE_ATTRIBUTES || DeletePending(path);
  }

  void Replace(const std::string& from, const std::string& to, const std::string& backup,
               FileHandle& held) override {
    HANDLE handle = held == kNoFile ? INVALID_HANDLE_VALUE : Handle(held);
    const auto close_held = [&] {
      held = kNoFile;
      paths_.Forget(HandleOf(handle));
      SystemCalls().close_handle(handle);
      handle = INVALID_HANDLE_VALUE;
    };
    const std::size_t slash = to.find_last_of('\\');
    const std::string spelt =
        slash == std::string::npos ? to
                                   : to.substr(0, slash + 1) + SpellingIn(to.substr(0, slash), to.substr(slash + 1));
    ReplaceHeldFile(from, to, spelt, backup, handle != INVALID_HANDLE_VALUE, close_held);
  }

  bool UndoCutShortReplacement(const std::string& from, const std::string& to) override {
    // A run in the middle of its replacement has the old file open under
    // the backup name; opened without sharing, it shows whether any does.
    const HANDLE file = SystemCalls().create_file(from.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (KindOfError(error) == CFileException::fileNotFound) return false;
      FailWithSystemError(from, error);
    }
    SystemCalls().close_handle(file);
    // Without replacing: never over a file another run put there meanwhile.
    if (!SystemCalls().move_file(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return true;
      // Another run put it back first.
      if (KindOfError(error) == CFileException::fileNotFound) return true;
      FailWithSystemError(to, error);
    }
    SyncPutBackName(*this, to);
    return true;
  }

  // The names the replacement changed go to the disk with the directory's
  // own flush, as far as the file system does one for a directory handle.
  void SyncDirectory(const std::string& path) override {
    const std::string dir = DirectoryOf(path);
    // A flush needs a handle that may write, which a kept file's folder is
    // not held by: a handle of its own, to the same folder, as the held one
    // keeps it from being renamed meanwhile. Another program that holds
    // the folder sharing only reading refuses it (a sharing violation).
    const HANDLE handle = SystemCalls().create_file(
        dir.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr);
    if (handle == INVALID_HANDLE_VALUE) FailWithSystemError(dir);
    const bool flushed = SystemCalls().flush_file_buffers(handle) != FALSE;
    const DWORD error = GetLastError();
    // Its close has nothing to lose: the flush told.
    SystemCalls().close_handle(handle);
    if (!flushed) FailWithSystemError(dir, error);
  }

  // Windows matches names without regard to case, and a name's own look
  // gives the directory's spelling, which a rename onto the name keeps.
  // Only in a directory whose names have case (one made so for Linux
  // programs) may that find nothing where another spelling stands.
  std::vector<std::string> SpellingsIn(const std::string& dir, const std::vector<std::string>& names) override {
    std::vector<std::string> found = names;
    std::vector<std::string> missing;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < names.size(); ++i) {
      WIN32_FIND_DATAA look;
      const HANDLE search = SystemCalls().find_first_file((dir + '\\' + names[i]).c_str(), &look);
      if (search != INVALID_HANDLE_VALUE) {
        SystemCalls().find_close(search);
        found[i] = look.cFileName;
      } else {
        missing.push_back(names[i]);
        at.push_back(i);
      }
    }
    if (missing.empty()) return found;
    const std::vector<std::string> spelt =
        SpellingsInListing(dir, '\\', missing, [&](const std::function<void(const char*)>& each) {
          WIN32_FIND_DATAA listed;
          const HANDLE search = SystemCalls().find_first_file((dir + "\\*").c_str(), &listed);
          if (search == INVALID_HANDLE_VALUE) return false;
          try {
            do {
              each(listed.cFileName);
            } while (SystemCalls().find_next_file(search, &listed));
          } catch (...) {
            SystemCalls().find_close(search);
            throw;
          }
          const bool whole = GetLastError() == ERROR_NO_MORE_FILES;
          SystemCalls().find_close(search);
          return whole;
        });
    for (std::size_t i = 0; i < missing.size(); ++i) found[at[i]] = spelt[i];
    return found;
  }

 private:
  // Opens `path` for reading, sharing `share`, and makes sure it is a file
  // on a disk.
  FileHandle OpenRegular(const std::string& path, DWORD share) {
    const HANDLE file = SystemCalls().create_file(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) FailWithSystemError(path);
    const FileHandle id = Add(file, path);
    if (SystemCalls().get_file_type(file) != FILE_TYPE_DISK) {
      Close(id);
      throw CFileException(path, "not a regular file");
    }
    return id;
  }

  FileHandle Add(HANDLE file, const std::string& path) {
    return paths_.Add(HandleOf(file), path, [file] { SystemCalls().close_handle(file); });
  }
  std::string PathOf(FileHandle file) const { return SideFileSystem::PathOf(file, "a file handle"); }
};

}  // namespace

SideFileSystem& SideOfThisSystem() {
  static Win32FileSystem side;
  return side;
}
