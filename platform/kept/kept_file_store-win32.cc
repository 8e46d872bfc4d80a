#include "platform/kept/kept_file_store-win32.h"

#include <winternl.h>

#include "platform/fs/error_kind-win32.h"
#include "platform/fs/handles-win32.h"
#include "platform/kept/kept_path.h"
#include "platform/kept/trust-win32.h"
#include "platform/syscalls/system_calls-win32.h"
#include "platform/system/system.h"

namespace {

// What NtCreateFile answers for a name that stands already.
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);

// FileDispositionInfoEx and its flags, as Windows 10 1709 documents them,
// which headers for older Windows leave out.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;

}  // namespace

FileHandle Win32KeptFileStore::CreateNew(const std::string& path) {
  OwnSecurity security;
  const HANDLE folder = HoldFolderOf(path);
  try {
    MakeOwnSecurity(security, path);
  } catch (...) {
    SystemCalls().close_handle(folder);
    throw;
  }
  // FILE_CREATE fails on anything that stands there, a link or a
  // junction's name included, and so never writes through one.
  return OpenIn(folder, path, GENERIC_WRITE | DELETE, 0, FILE_CREATE, security.descriptor);
}

FileHandle Win32KeptFileStore::OpenOwn(const std::string& path) {
  const FileHandle id = OpenIn(HoldFolderOf(path), path, GENERIC_READ | READ_CONTROL | DELETE, FILE_SHARE_READ,
                               FILE_OPEN, nullptr);
  const HANDLE file = Handle(id);
  try {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!SystemCalls().get_file_information(file, &info)) FailWithSystemError(path);
    // The link itself, where it is one, never what it points to.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      throw CFileException(path, "is a link or reparse point, which is never followed");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || SystemCalls().get_file_type(file) != FILE_TYPE_DISK) {
      throw CFileException(path, "not a regular file");
    }
    const char* refused = nullptr;
    if (const DWORD error = WhoMayChange(file, kWritingTheFile, refused, true); error != ERROR_SUCCESS) {
      FailWithSystemError(path, error);
    }
    if (refused != nullptr) throw CFileException(path, refused);
  } catch (...) {
    LetGo(id);
    throw;
  }
  return id;
}

void Win32KeptFileStore::RemoveOpen(FileHandle file) {
  // The handle that was checked, opened with DELETE: never a name that
  // may lead elsewhere by now. With POSIX semantics (Windows 10 1709 on,
  // NTFS) the name goes at once, whoever else has the file open, as one
  // who may list the folder may open it for its attributes; where they
  // are not to be had, once the last handle is closed.
  struct {
    DWORD Flags;
  } posix_remove = {kDispositionDelete | kDispositionPosixSemantics};
  if (SystemCalls().set_file_information(Handle(file), kFileDispositionInfoEx, &posix_remove, sizeof posix_remove)) {
    return;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
    FailWithSystemError(paths_.Of(file, "a file handle"), error);
  }
  FILE_DISPOSITION_INFO remove = {};
  remove.DeleteFile = TRUE;
  if (!SystemCalls().set_file_information(Handle(file), FileDispositionInfo, &remove, sizeof remove)) {
    FailWithSystemError(paths_.Of(file, "a file handle"));
  }
}

// Opens the folder of a kept file's `path` and holds it while the file
// is made, read or removed under it, as the POSIX side walks to it: no
// other process may rename, move or delete it meanwhile (nor, on NTFS, a
// folder above it). Refuses it where it is no folder, a link or
// reparse point, reached elsewhere than its path says, on a share or a
// volume that keeps no access control lists, or where someone other than
// the trusted may add to it, delete or rename in it, or change its
// security: a user who could would choose what is kept, or read back.
HANDLE Win32KeptFileStore::HoldFolderOf(const std::string& path) {
  if (const char* refused = RefusedAsKeptPath(path, PathStyle::kWindows)) throw CFileException(path, refused);
  const std::string dir = DirectoryOf(path);
  // Asking only to read it: a user who may list the folder and holds it
  // open sharing reading alone would refuse an open that asks to write
  // (sharing is checked on folders too), and the file is made relative to
  // this handle all the same. Without sharing deletion, nobody may rename
  // or remove it meanwhile.
  const HANDLE folder = SystemCalls().create_file(
      dir.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr);
  // A missing folder is no "nothing under the name": that is the file's own
  // answer, in a folder that was checked.
  if (folder == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const CFileException::Kind kind = KindOfError(error);
    FailWithSystemError(path, error, kind == CFileException::fileNotFound ? CFileException::genericException : kind);
  }
  try {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!SystemCalls().get_file_information(folder, &info)) FailWithSystemError(path);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) throw CFileException(path, "has no folder: " + dir);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      throw CFileException(path, "in a folder that is a link or reparse point, which is never followed: " + dir);
    }
    const std::string elsewhere = ReachedElsewhere(folder, dir);
    if (elsewhere.rfind("\\\\?\\UNC\\", 0) == 0) {
      throw CFileException(path, "is on a share, where nothing is kept: only on a local disk: " + elsewhere);
    }
    if (!elsewhere.empty()) {
      throw CFileException(path, "reached elsewhere than its path says, through a link on its way: " + elsewhere);
    }
    DWORD flags = 0;
    if (!SystemCalls().get_volume_information_by_handle(folder, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
      FailWithSystemError(path);
    }
    if (!(flags & FILE_PERSISTENT_ACLS)) {
      throw CFileException(path, "on a volume that keeps no access control lists: " + dir);
    }
    const char* refused = nullptr;
    if (const DWORD error = WhoMayChange(folder, kChangingTheFolder, refused); error != ERROR_SUCCESS) {
      FailWithSystemError(path, error);
    }
    if (refused != nullptr) {
      throw CFileException(path, std::string(kKeptFolderOthersMayChange) + dir + " is " + refused);
    }
  } catch (...) {
    SystemCalls().close_handle(folder);
    throw;
  }
  return folder;
}

// Opens or creates the file of `path` by its name in `folder`, held for
// it (and let go of with it, or here where it fails): `disposition` and
// `security` as NtCreateFile takes them, never through a link or reparse
// point, and where it ends at a pipe, its server may only identify this
// process.
FileHandle Win32KeptFileStore::OpenIn(HANDLE folder, const std::string& path, ACCESS_MASK access, ULONG share,
                                      ULONG disposition, PSECURITY_DESCRIPTOR security) {
  const std::string leaf = path.substr(path.find_last_of('\\') + 1);
  std::wstring name(leaf.size(), L'\0');
  name.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, leaf.data(),
                                                           static_cast<int>(leaf.size()), name.data(),
                                                           static_cast<int>(name.size()))));
  UNICODE_STRING object_name = {};
  object_name.Buffer = name.data();
  object_name.Length = object_name.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  SECURITY_QUALITY_OF_SERVICE quality = {};
  quality.Length = sizeof quality;
  quality.ImpersonationLevel = SecurityIdentification;
  quality.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = folder;
  attributes.ObjectName = &object_name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  attributes.SecurityDescriptor = security;
  attributes.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK status_block = {};
  HANDLE file = INVALID_HANDLE_VALUE;
  // The rule of a kept path leaves no empty name.
  const NTSTATUS status = SystemCalls().nt_create_file(
      &file, access | SYNCHRONIZE, &attributes, &status_block, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    SystemCalls().close_handle(folder);
    if (status == kNameCollision) throw CFileException(path, kKeptExistsReason);
    FailWithSystemError(path, SystemCalls().nt_status_to_dos_error(status));
  }
  try {
    folders_.emplace(HandleOf(file), HeldIn{folder, DirectoryOf(path)});
  } catch (...) {
    SystemCalls().close_handle(file);
    SystemCalls().close_handle(folder);
    throw;
  }
  try {
    return paths_.Add(HandleOf(file), path, [file] { SystemCalls().close_handle(file); });
  } catch (...) {
    folders_.erase(HandleOf(file));
    SystemCalls().close_handle(folder);
    throw;
  }
}

HANDLE Win32KeptFileStore::HeldFolder(const std::string& dir) const {
  for (const auto& [file, held] : folders_) {
    if (SameIgnoringAsciiCase(held.dir, dir)) return held.handle;
  }
  return INVALID_HANDLE_VALUE;
}

FileIdentity Win32KeptFileStore::IdentifyFolder(const std::string& dir) {
  // The folder a kept file is held in is the one it was checked in.
  HANDLE folder = HeldFolder(dir);
  const bool held = folder != INVALID_HANDLE_VALUE;
  if (!held) {
    folder = SystemCalls().create_file(dir.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | kNoImpersonation, nullptr);
    if (folder == INVALID_HANDLE_VALUE) FailWithSystemError(dir);
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool got = SystemCalls().get_file_information(folder, &info);
  const DWORD error = GetLastError();
  if (!held) SystemCalls().close_handle(folder);
  if (!got) FailWithSystemError(dir, error);
  FileIdentity identity = IdentityOf(info);
  identity.size = identity.last_write = 0;
  return identity;
}

void Win32KeptFileStore::LetGoOfFolder(FileHandle file) {
  if (const auto held = folders_.find(file); held != folders_.end()) {
    const HANDLE folder = held->second.handle;
    folders_.erase(held);
    SystemCalls().close_handle(folder);
  }
}

void Win32KeptFileStore::LetGo(FileHandle file) noexcept {
  LetGoOfFolder(file);
  paths_.Forget(file);
  SystemCalls().close_handle(Handle(file));
}
