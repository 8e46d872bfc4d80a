#include "platform/fs/file_system.h"
#include "platform/fs/file_system_sides.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/replace-win32.h"
#include "platform/syscalls/system_calls-win32.h"
#include "platform/system/system.h"
#include "platform/system/system-win32.h"

namespace {

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileHandle HandleOf(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.last_write = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                        info.ftLastWriteTime.dwLowDateTime;
  return identity;
}

// The attributes a services file may carry over; read-only is not among
// them, as a read-only file is never opened for the rewrite.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The process's own user, in `buffer`. ERROR_SUCCESS, or why it could not
// be had.
DWORD ProcessUser(std::vector<char>& buffer, PSID& user) {
  HANDLE token = nullptr;
  if (!SystemCalls().open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  buffer.assign(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE, 0);
  DWORD size = 0;
  const bool got = SystemCalls().get_token_information(token, TokenUser, buffer.data(),
                                                       static_cast<DWORD>(buffer.size()), &size);
  const DWORD error = GetLastError();
  SystemCalls().close_handle(token);
  if (!got) return error;
  user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return ERROR_SUCCESS;
}

// Whom a kept file and its folder may belong to, and who may change them:
// the Administrators, the system, TrustedInstaller and the process's own
// user, `user`.
bool Trusted(PSID sid, PSID user) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  if (SystemCalls().equal_sid(sid, user)) return true;
  // NT SERVICE\TrustedInstaller, S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (!AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885u, 3418522649u, 1831038044u,
                                1853292631u, 2271478464u, 0, 0, &installer)) {
    return false;
  }
  const bool is_installer = SystemCalls().equal_sid(sid, installer) != FALSE;
  FreeSid(installer);
  return is_installer;
}

// Whether `dacl` lets anyone but the trusted have any of `rights`: an
// allowed entry that applies to the object itself (inherit-only ones, as
// Program Files' CREATOR OWNER, do not). A null DACL allows everything;
// an allowed entry of a kind whose SID this does not read, too.
bool OthersMay(PACL dacl, ACCESS_MASK rights, PSID user) {
  if (dacl == nullptr) return true;
  rights |= GENERIC_ALL | GENERIC_WRITE;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & rights) != 0 &&
            !Trusted(reinterpret_cast<PSID>(const_cast<DWORD*>(&allowed->SidStart)), user)) {
          return true;
        }
        break;
      }
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        return true;
      default:
        break;  // denying, auditing: takes nothing away from this look
    }
  }
  return false;
}

// What may change a kept file, or what a folder holds: a folder made
// under the kept file's name keeps it from being made or read.
constexpr ACCESS_MASK kWritingTheFile = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE;
constexpr ACCESS_MASK kChangingTheFolder =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE;

// Whether any entry of `dacl` came from a folder above.
bool InheritsAny(PACL dacl) {
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || (static_cast<const ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) return true;
  }
  return false;
}

// Why the object open as `handle` may be changed by someone other than the
// trusted (its owner, or its DACL's `rights`), or, where `own_access` asks
// for a DACL of its own, takes any of its access from a folder above; or
// null. ERROR_SUCCESS, or why its security or the process's user could not
// be had.
DWORD WhoMayChange(HANDLE handle, ACCESS_MASK rights, const char*& refused, bool own_access = false) {
  refused = nullptr;
  std::vector<char> buffer;
  PSID user = nullptr;
  if (const DWORD error = ProcessUser(buffer, user); error != ERROR_SUCCESS) return error;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = SystemCalls().get_security_info(
      handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
      nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  if (!Trusted(owner, user)) {
    refused = "owned by another user";
  } else if (OthersMay(dacl, rights, user)) {
    refused = "writable by other users";
  } else if (own_access && InheritsAny(dacl)) {
    refused = "given its access by its folder, where a kept file has its own";
  }
  LocalFree(descriptor);
  return ERROR_SUCCESS;
}

// The security a kept file is made with: a DACL of its own, protected,
// that lets the system, the Administrators and the process's own user in
// and nobody else, whatever its folder passes on to new files. Let go of
// with the struct.
struct OwnSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~OwnSecurity() { LocalFree(descriptor); }
};
void MakeOwnSecurity(OwnSecurity& security, const std::string& path) {
  std::vector<char> buffer;
  PSID user = nullptr;
  if (const DWORD error = ProcessUser(buffer, user); error != ERROR_SUCCESS) FailWithSystemError(path, error);
  std::string sddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (!IsWellKnownSid(user, WinLocalSystemSid)) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(user, &text)) FailWithSystemError(path);
    sddl += std::string("(A;;FA;;;") + text + ")";
    LocalFree(text);
  }
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &security.descriptor,
                                                            nullptr)) {
    FailWithSystemError(path);
  }
}

// Where `file`, opened by `path`, really is, as Windows resolved every part
// of its way: the path asked for, or where a link, a junction or a short
// name on it led instead. Empty where it is the path asked for.
std::string ReachedElsewhere(HANDLE file, const std::string& path) {
  char buffer[4 * MAX_PATH];
  const DWORD length =
      SystemCalls().get_final_path_name(file, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= sizeof buffer) {
    FailWithSystemError(path, length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
  }
  const std::string reached(buffer, length);
  std::string asked = "\\\\?\\" + path;
  std::string found = reached;
  UpperCase(found.data(), found.size());
  UpperCase(asked.data(), asked.size());
  return found == asked ? std::string() : reached;
}

// Why `path`, given for a file of the run's own (a kept file), is no plain
// path of a file on a local disk, or null. Only X:\...: no \\?\ or \\.\
// (which reach devices and pipes unparsed), no share (whose server answers
// for its owners, DACLs and final paths, and is given the machine's
// credentials), no '/' (which some of Windows reads as a separator and
// some not), no stream after a name's ':', no device name (CON, NUL,
// COM1...) as any part, which Windows opens as the device wherever it
// stands, and no part that Windows would read otherwise than spelt: empty,
// . or .., or ending in a dot or a blank, which it drops.
const char* RefusedAsPathOfAFile(const std::string& path) {
  constexpr const char* kWhy = "is no plain path of a file (a device, a pipe, a stream or a '/' in it)";
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '?' && path[2] != '.') {
    return "is on a share, where nothing is kept: only on a local disk";
  }
  if (path.find('/') != std::string::npos) return kWhy;
  if (path.size() < 4 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\') {
    return kWhy;
  }
  for (std::size_t at = 3; at <= path.size();) {
    const std::size_t end = std::min(path.find('\\', at), path.size());
    std::string part = path.substr(at, end - at);
    if (part.find(':') != std::string::npos || part.empty() || part.back() == '.' || part.back() == ' ') return kWhy;
    // A device name stays one with an extension, and with blanks or dots
    // after it.
    part = part.substr(0, part.find('.'));
    while (!part.empty() && part.back() == ' ') part.pop_back();
    for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    bool device = std::find_if(std::begin(kDevices), std::end(kDevices),
                               [&](const char* name) { return part == name; }) != std::end(kDevices);
    device = device || (part.size() == 4 && (part.compare(0, 3, "COM") == 0 || part.compare(0, 3, "LPT") == 0) &&
                        part[3] >= '0' && part[3] <= '9');
    if (device) return kWhy;
    at = end + 1;
  }
  return nullptr;
}

// What every open of a path from the command line carries: where it ends
// at a named pipe, its server may only identify this process, never act
// as it (as LocalSystem, in an installer's action).
constexpr DWORD kNoImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// What NtCreateFile answers for a name that stands already.
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);

class Win32FileSystem : public FileSystem {
 public:
  FileHandle Open(const std::string& path) override {
    // Sharing reading and deleting: other programs may read the file
    // meanwhile (a name lookup, a scanner), none may write it, and the
    // replacement may still move it aside. Other runs are kept out by the
    // lock. Access denied here is no passing hold: a run without the rights.
    const FileHandle id = OpenRegular(path, FILE_SHARE_READ | FILE_SHARE_DELETE);
    // A read-only file is never replaced, however long one waits.
    BY_HANDLE_FILE_INFORMATION info = {};
    const BOOL got = SystemCalls().get_file_information(Handle(id), &info);
    const DWORD error = got ? ERROR_ACCESS_DENIED : GetLastError();
    if (!got || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
      Close(id);
      FailWithSystemError(path, error, CFileException::genericException);
    }
    return id;
  }

  FileHandle OpenShared(const std::string& path) override {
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
      FailWithSystemError(path, error, KindOfError(error, FailedStep::kNameOfHeld, path));
    }
    const BOOL got = SystemCalls().get_file_information(now, &named);
    const DWORD error = GetLastError();
    SystemCalls().close_handle(now);
    if (!got) FailWithSystemError(path, error);
    ExpectStillNamed(path, IdentityOf(held), IdentityOf(named));
  }

  FileHandle Create(const std::string& path) override {
    const DWORD attributes = SystemCalls().get_file_attributes(path.c_str());
    const bool deleted = attributes != INVALID_FILE_ATTRIBUTES;
    if (deleted) {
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
      FailWithSystemError(path, error, KindOfError(error, FailedStep::kCreation, path, deleted));
    }
    return Add(file, path);
  }

  FileHandle CreateNew(const std::string& path) override {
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

  FileHandle OpenOwn(const std::string& path) override {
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
      Abandon(id);
      throw;
    }
    return id;
  }

  void RemoveOpen(FileHandle file) override {
    // The handle that was checked, opened with DELETE: never a name that
    // may lead elsewhere by now. Gone once it is closed.
    FILE_DISPOSITION_INFO remove = {};
    remove.DeleteFile = TRUE;
    if (!SystemCalls().set_file_information(Handle(file), FileDispositionInfo, &remove, sizeof remove)) {
      FailWithSystemError(PathOf(file));
    }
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

  FileIdentity IdentifyFolder(const std::string& dir) override {
    // The folder a kept file is held in is the one it was checked in.
    if (const HANDLE held = HeldFolder(dir); held != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION info;
      if (!SystemCalls().get_file_information(held, &info)) FailWithSystemError(dir);
      FileIdentity identity = IdentityOf(info);
      identity.size = identity.last_write = 0;
      return identity;
    }
    const HANDLE folder = SystemCalls().create_file(
        dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | kNoImpersonation, nullptr);
    if (folder == INVALID_HANDLE_VALUE) FailWithSystemError(dir);
    BY_HANDLE_FILE_INFORMATION info;
    const bool got = SystemCalls().get_file_information(folder, &info);
    const DWORD error = GetLastError();
    SystemCalls().close_handle(folder);
    if (!got) FailWithSystemError(dir, error);
    FileIdentity identity = IdentityOf(info);
    identity.size = identity.last_write = 0;
    return identity;
  }

  void Sync(FileHandle file) override {
    if (!SystemCalls().flush_file_buffers(Handle(file))) FailWithSystemError(PathOf(file));
  }

  void Close(FileHandle file) override {
    // The folder it was held in is let go of with it.
    if (const auto held = folders_.find(file); held != folders_.end()) {
      const HANDLE folder = held->second.handle;
      folders_.erase(held);
      SystemCalls().close_handle(folder);
    }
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
    // A kept file's folder through the handle it is held by.
    if (const HANDLE held = HeldFolder(dir); held != INVALID_HANDLE_VALUE) {
      if (!SystemCalls().flush_file_buffers(held)) FailWithSystemError(dir);
      return;
    }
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

  // Lets go of a file, errors dropped: it is given up.
  void Abandon(FileHandle id) noexcept {
    try {
      Close(id);
    } catch (...) {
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
  HANDLE HoldFolderOf(const std::string& path) {
    if (const char* refused = RefusedAsPathOfAFile(path)) throw CFileException(path, refused);
    const std::string dir = DirectoryOf(path);
    const HANDLE folder = SystemCalls().create_file(
        dir.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | READ_CONTROL | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | kNoImpersonation, nullptr);
    if (folder == INVALID_HANDLE_VALUE) FailWithSystemError(path);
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
        throw CFileException(path, std::string("in a folder that others may change: ") + dir + " is " + refused);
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
  FileHandle OpenIn(HANDLE folder, const std::string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                    PSECURITY_DESCRIPTOR security) {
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
      if (status == kNameCollision) throw CFileException(path, "already exists, and is never written over");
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
      return Add(file, path);
    } catch (...) {
      folders_.erase(HandleOf(file));
      SystemCalls().close_handle(folder);
      throw;
    }
  }

  // The handle of the folder `dir` where a kept file is held in it, else
  // INVALID_HANDLE_VALUE.
  HANDLE HeldFolder(const std::string& dir) const {
    for (const auto& [file, held] : folders_) {
      if (SameIgnoringAsciiCase(held.dir, dir)) return held.handle;
    }
    return INVALID_HANDLE_VALUE;
  }

  FileHandle Add(HANDLE file, const std::string& path) {
    return paths_.Add(HandleOf(file), path, [file] { SystemCalls().close_handle(file); });
  }
  std::string PathOf(FileHandle file) const { return paths_.Of(file, "a file handle"); }

  OpenFilePaths paths_;
  // The folders that kept files are held in, by the file.
  struct HeldIn {
    HANDLE handle;
    std::string dir;
  };
  std::map<FileHandle, HeldIn> folders_;
};

}  // namespace

FileSystem& SystemFileSystem() {
  static Win32FileSystem fs;
  return fs;
}
