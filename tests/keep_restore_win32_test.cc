// The kept file on Windows, through the Win32 table: only a plain path on a
// local disk, a folder and a file that nobody else may change, the folder
// held while the file is made, read or removed in it, and the file made
// there by its name with a DACL of its own.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "forms_util.h"
#include "keep_restore_util.h"
#include "platform/files/file.h"
#include "platform/syscalls/system_calls-win32.h"
#include "services/services_file.h"
#include "test_util.h"

using testing_util::Check;
using testing_util::Restore;
using testing_util::Update;

namespace {

using keep_restore_util::InKeptFolder;
using keep_restore_util::Listing;
using keep_restore_util::PlaceKeptFile;
using keep_restore_util::RestoreFrom;
using keep_restore_util::UpdateKeeping;
using testing_util::FakeClock;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

// What the opens of kept files' folders asked for, and the kept files'
// own opens in them, as stand-ins saw them.
std::vector<DWORD> g_folder_open_flags;
int g_folder_flushes = 0;  // the kept folder opened to be put on the disk
std::vector<SECURITY_IMPERSONATION_LEVEL> g_kept_open_levels;
std::vector<bool> g_kept_made_with_security;
std::vector<ULONG> g_kept_open_options;
HANDLE WINAPI RecordingCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE from) {
  if (std::string(path).find("\\kept") != std::string::npos) {
    g_folder_open_flags.push_back(flags);
    if (access == GENERIC_WRITE) ++g_folder_flushes;
  }
  return RealSystemCalls().create_file(path, access, share, security, disposition, flags, from);
}
NTSTATUS NTAPI RecordingNtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                     PIO_STATUS_BLOCK status, PLARGE_INTEGER size, ULONG file_attributes, ULONG share,
                                     ULONG disposition, ULONG options, PVOID ea, ULONG ea_size) {
  const auto* quality = static_cast<const SECURITY_QUALITY_OF_SERVICE*>(attributes->SecurityQualityOfService);
  g_kept_open_levels.push_back(quality == nullptr ? SecurityDelegation : quality->ImpersonationLevel);
  g_kept_open_options.push_back(options);
  if (disposition == FILE_CREATE) g_kept_made_with_security.push_back(attributes->SecurityDescriptor != nullptr);
  return RealSystemCalls().nt_create_file(file, access, attributes, status, size, file_attributes, share, disposition,
                                          options, ea, ea_size);
}

// Only a plain path of a file, never a device, a pipe or a stream; and
// whatever a kept path ends at, its server may not act as this process.
TEST(Keep, TakesOnlyPlainPathsAndLetsNoPipeImpersonate) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "kassa 5000/tcp\r\n");
  for (const std::string& refused :
       {std::string("\\\\?\\") + (InKeptFolder(dir, "kassa.kept")), std::string("\\\\.\\pipe\\kassa.kept"),
        std::string("\\\\.\\C:\\kassa.kept"), dir.path().string() + "/kassa.kept", dir / "kassa.kept:stream",
        dir / "NUL", dir / "con.kept", dir / "COM1 .kept", dir / "LPT9", std::string("C:kassa.kept"),
        dir / "kassa.kept.", dir / "kassa.kept ", InKeptFolder(dir, "..\\kept\\kassa.kept"),
        InKeptFolder(dir, ".\\kassa.kept"), dir.path().string() + "\\kept\\\\kassa.kept"}) {
    SCOPED_TRACE(refused);
    ChangeOptions options;
    options.keep = KeptFile{refused};
    const RunResult keep = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
    EXPECT_FALSE(keep.ok);
    EXPECT_NE(keep.error.find(": is no plain path of a file"), std::string::npos) << keep.error;
    const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{refused});
    EXPECT_NE(restore.error.find(": is no plain path of a file"), std::string::npos) << restore.error;
    EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  }
  // A share: its server would answer for the file's owner, DACL and final
  // path, and be given the machine's credentials.
  for (const std::string& share : {std::string("\\\\server\\share\\kassa.kept"),
                                   std::string("\\\\host@8080\\DavWWWRoot\\kassa.kept"), std::string("\\\\server")}) {
    SCOPED_TRACE(share);
    ChangeOptions options;
    options.keep = KeptFile{share};
    EXPECT_EQ(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).error,
              share + ": is on a share, where nothing is kept: only on a local disk");
    EXPECT_EQ(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{share}).error,
              share + ": is on a share, where nothing is kept: only on a local disk");
  }
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});

  g_folder_open_flags.clear();
  g_folder_flushes = 0;
  g_kept_open_levels.clear();
  g_kept_open_options.clear();
  g_kept_made_with_security.clear();
  {
    Win32SystemCalls stand_ins = RealSystemCalls();
    stand_ins.create_file = RecordingCreateFile;
    stand_ins.nt_create_file = RecordingNtCreateFile;
    const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
    ChangeOptions options;
    options.keep = KeptFile{InKeptFolder(dir, "kassa.kept")};
    ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
    ASSERT_TRUE(
        Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{InKeptFolder(dir, "kassa.kept")})
            .ok);
  }
  ASSERT_GE(g_folder_open_flags.size(), 2u) << "its folder held to make it, then to read it";
  // The kept file's name on the disk before the change is made.
  EXPECT_EQ(g_folder_flushes, 1) << "its folder put on the disk once it is made";
  for (const DWORD flags : g_folder_open_flags) {
    EXPECT_EQ(flags & (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | SECURITY_EFFECTIVE_ONLY |
                       FILE_FLAG_OPEN_REPARSE_POINT),
              DWORD{SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OPEN_REPARSE_POINT});
  }
  ASSERT_GE(g_kept_open_levels.size(), 2u) << "made in its folder, then opened in it by the restore";
  for (const SECURITY_IMPERSONATION_LEVEL level : g_kept_open_levels) EXPECT_EQ(level, SecurityIdentification);
  // The file itself, never what a reparse point at its name leads to.
  for (const ULONG options : g_kept_open_options) {
    EXPECT_EQ(options & (FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE), ULONG{FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE});
  }
  EXPECT_EQ(g_kept_made_with_security, std::vector<bool>{true}) << "made once, with a DACL of its own";
}

// Only a file of the process's own user or of the administrators is read.
// Wine keeps no owner of a file (it takes one and answers its user), so
// the system's answer is a stand-in's: Everyone's, as a file a user put
// there would be that user's.
DWORD WINAPI OwnedByEveryone(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
                             PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  BY_HANDLE_FILE_INFORMATION info = {};
  GetFileInformationByHandle(handle, &info);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return RealSystemCalls().get_security_info(handle, type, what, owner, group, dacl, sacl, descriptor);
  }
  static char everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size);
  *owner = everyone;
  *descriptor = LocalAlloc(LMEM_FIXED, 1);
  return ERROR_SUCCESS;
}

// The security a stand-in gives the kept file and its folder, in SDDL:
// the Administrators own both.
std::string g_folder_security, g_file_security;
const char kObjectEntryForUsers[] = "+object entry for the Users";
DWORD WINAPI SecurityOf(HANDLE handle, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID*, PACL* dacl, PACL*,
                        PSECURITY_DESCRIPTOR* descriptor) {
  BY_HANDLE_FILE_INFORMATION info = {};
  GetFileInformationByHandle(handle, &info);
  std::string sddl = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? g_folder_security : g_file_security;
  // An object entry for the Users after the rest, which Wine's SDDL does
  // not read: put in by hand.
  const std::size_t object = sddl.find(kObjectEntryForUsers);
  if (object != std::string::npos) sddl.erase(object);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, descriptor, nullptr)) {
    return GetLastError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
  GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted);
  if (!present) *dacl = nullptr;
  if (object != std::string::npos && *dacl != nullptr) {
    static std::vector<char> buffer;
    ACL_SIZE_INFORMATION size = {};
    GetAclInformation(*dacl, &size, sizeof size, AclSizeInformation);
    buffer.assign(size.AclBytesInUse + sizeof(ACCESS_ALLOWED_OBJECT_ACE) + SECURITY_MAX_SID_SIZE, 0);
    const PACL acl = reinterpret_cast<PACL>(buffer.data());
    InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION_DS);
    for (DWORD i = 0; i < (*dacl)->AceCount; ++i) {
      void* ace = nullptr;
      GetAce(*dacl, i, &ace);
      AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace, static_cast<const ACE_HEADER*>(ace)->AceSize);
    }
    char users[SECURITY_MAX_SID_SIZE];
    DWORD users_size = sizeof users;
    CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &users_size);
    // Header, mask, flags, the object's type, then the SID (Wine has no
    // AddAccessAllowedObjectAce).
    const GUID type = {0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    std::vector<char> entry(sizeof(ACE_HEADER) + 2 * sizeof(DWORD) + sizeof type + users_size);
    ACE_HEADER header = {ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, static_cast<WORD>(entry.size())};
    const DWORD mask = FILE_ALL_ACCESS, flags = ACE_OBJECT_TYPE_PRESENT;
    char* at = entry.data();
    for (const auto& [data, size] : {std::pair<const void*, std::size_t>{&header, sizeof header}, {&mask, sizeof mask},
                                     {&flags, sizeof flags}, {&type, sizeof type}, {users, users_size}}) {
      std::memcpy(at, data, size);
      at += size;
    }
    if (!AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size()))) return GetLastError();
    *dacl = acl;
  }
  return ERROR_SUCCESS;
}

// Program Files' own: TrustedInstaller, the system and the Administrators
// may change it, users read it, CREATOR OWNER's entry only is inherited.
const char kProgramFiles[] =
    "O:BAD:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;FA;;;SY)(A;;FA;;;BA)"
    "(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)";
const char kKeptFile[] = "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

// A folder or a file that another user may change is refused, whoever
// owns it; the entries that only pass to new files, and those of the
// trusted, are fine.
TEST(Keep, RefusesAFolderOrFileOthersMayChange) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "kassa 5000/tcp\r\n");
  Win32SystemCalls stand_ins = RealSystemCalls();
  stand_ins.get_security_info = SecurityOf;
  const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
  const std::string folder = dir.path().string() + "\\kept";
  const struct {
    const char* what;
    std::string folder, file;
    std::string error;  // empty: kept and put back
  } cases[] = {
      {"as in Program Files", kProgramFiles, kKeptFile, ""},
      {"users may add files to the folder", std::string(kProgramFiles) + "(A;;0x2;;;BU)", kKeptFile,
       kept + ": in a folder that others may change: " + folder + " is writable by other users"},
      {"everyone may delete in it", std::string(kProgramFiles) + "(A;;0x40;;;WD)", kKeptFile,
       kept + ": in a folder that others may change: " + folder + " is writable by other users"},
      {"users may change its security", std::string(kProgramFiles) + "(A;CI;WD;;;BU)", kKeptFile,
       kept + ": in a folder that others may change: " + folder + " is writable by other users"},
      {"no DACL at all", "O:BA", kKeptFile,
       kept + ": in a folder that others may change: " + folder + " is writable by other users"},
      {"the folder a user's", "O:BUD:(A;;FA;;;SY)", kKeptFile,
       kept + ": in a folder that others may change: " + folder + " is owned by another user"},
      {"users may write the file", kProgramFiles, std::string(kKeptFile) + "(A;;0x2;;;BU)",
       kept + ": writable by other users"},
      {"users may change the file's security", kProgramFiles, std::string(kKeptFile) + "(A;;WD;;;BU)",
       kept + ": writable by other users"},
      {"users may make folders in the folder", std::string(kProgramFiles) + "(A;;0x4;;;BU)", kKeptFile,
       kept + ": in a folder that others may change: " + folder + " is writable by other users"},
      {"an object entry for users", std::string(kProgramFiles) + kObjectEntryForUsers, kKeptFile,
       kept + ": in a folder that others may change: " + folder + " is writable by other users"},
      {"an entry for users that only new files inherit", std::string(kProgramFiles) + "(A;OIIO;FA;;;BU)",
       kKeptFile, ""},
      {"the file's access inherited from its folder", kProgramFiles, "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)",
       kept + ": given its access by its folder, where a kept file has its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_folder_security = c.folder;
    g_file_security = c.file;
    ChangeOptions options;
    options.keep = KeptFile{kept};
    const RunResult keep = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(keep.ok) << keep.error;
      const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
      ASSERT_TRUE(restore.ok) << restore.error;
    } else if (c.error.find("in a folder") == std::string::npos) {
      // The file's own DACL is read as it is opened: the restore's and
      // the discard's.
      ASSERT_TRUE(keep.ok) << keep.error;
      const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
      EXPECT_EQ(restore.error, c.error);
      EXPECT_EQ(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
      g_file_security = kKeptFile;
      ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).ok);
    } else {
      EXPECT_EQ(keep.error, c.error);
      EXPECT_FALSE(stdfs::exists(kept));
      // A kept file that stood there all the same: neither read nor removed.
      PlaceKeptFile(kept, testing_util::KeptEntry("kassa 5000/tcp\r\n"));
      EXPECT_EQ(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
      EXPECT_EQ(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
      EXPECT_TRUE(stdfs::exists(kept));
      stdfs::remove(kept);
    }
    EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  }
}

// Where a link or junction on the way led elsewhere, as Windows resolved
// the path: refused, and a file made there taken back through its handle.
std::string g_reached;
DWORD WINAPI ReachedAt(HANDLE file, LPSTR buffer, DWORD size, DWORD flags) {
  if (g_reached.empty()) return RealSystemCalls().get_final_path_name(file, buffer, size, flags);
  std::snprintf(buffer, size, "%s", g_reached.c_str());
  return static_cast<DWORD>(g_reached.size());
}
// What was removed by name, and what through a handle.
std::vector<std::string> g_deleted_by_name;
int g_deleted_by_handle = 0;
BOOL WINAPI DeleteByName(LPCSTR path) {
  g_deleted_by_name.push_back(path);
  return RealSystemCalls().delete_file(path);
}
BOOL WINAPI SetInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (kind == FileDispositionInfo) ++g_deleted_by_handle;
  return RealSystemCalls().set_file_information(file, kind, data, size);
}

TEST(Keep, RefusesAPathThatLeadsElsewhereAndRemovesThroughTheHandle) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "kassa 5000/tcp\r\n");
  Win32SystemCalls stand_ins = RealSystemCalls();
  stand_ins.get_final_path_name = ReachedAt;
  stand_ins.delete_file = DeleteByName;
  stand_ins.set_file_information = SetInformation;
  const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
  g_reached = "\\\\?\\C:\\Windows\\System32\\kassa.kept";
  ChangeOptions options;
  options.keep = KeptFile{kept};
  RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_EQ(result.error, kept + ": reached elsewhere than its path says, through a link on its way: " + g_reached);
  EXPECT_FALSE(stdfs::exists(kept)) << "taken back";
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  g_reached.clear();
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  g_reached = "\\\\?\\C:\\elsewhere\\kassa.kept";
  result = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_EQ(result.error, kept + ": reached elsewhere than its path says, through a link on its way: " + g_reached);
  EXPECT_EQ(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept}).error, result.error);
  EXPECT_TRUE(stdfs::exists(kept));
  g_reached.clear();
  g_deleted_by_name.clear();
  g_deleted_by_handle = 0;
  ASSERT_TRUE(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept}).ok);
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4712"}, options).ok);
  ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).ok);
  EXPECT_FALSE(stdfs::exists(kept));
  EXPECT_EQ(g_deleted_by_handle, 2) << "the discard's, the restore's";
  for (const std::string& name : g_deleted_by_name) EXPECT_EQ(name.find(".kept"), std::string::npos) << name;
}

// What Windows may answer of a kept file or its folder that Wine does not
// show, each through a stand-in: for the folder, the final path of a share
// (a drive mapped to one), a volume that keeps no access control lists, a
// reparse point; for the file, a reparse point and a pipe, each otherwise
// trusted.
struct KeptAnswers {
  std::string folder_final_path;
  bool no_acls = false;
  DWORD folder_attributes = 0, file_attributes = 0;
  DWORD file_type = 0;
} g_answers;
bool IsFolder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  RealSystemCalls().get_file_information(handle, &info);
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool IsKept(HANDLE handle) {
  char path[MAX_PATH * 2];
  const DWORD n = RealSystemCalls().get_final_path_name(handle, path, sizeof path, 0);
  return n > 5 && n < sizeof path && _stricmp(path + n - 5, ".kept") == 0;
}
DWORD WINAPI AnsweredFinalPath(HANDLE file, LPSTR buffer, DWORD size, DWORD flags) {
  if (g_answers.folder_final_path.empty() || !IsFolder(file)) {
    return RealSystemCalls().get_final_path_name(file, buffer, size, flags);
  }
  std::snprintf(buffer, size, "%s", g_answers.folder_final_path.c_str());
  return static_cast<DWORD>(g_answers.folder_final_path.size());
}
BOOL WINAPI AnsweredVolume(HANDLE a, LPWSTR b, DWORD c, LPDWORD d, LPDWORD e, LPDWORD flags, LPWSTR g, DWORD h) {
  const BOOL got = RealSystemCalls().get_volume_information_by_handle(a, b, c, d, e, flags, g, h);
  if (got && g_answers.no_acls) *flags &= ~DWORD{FILE_PERSISTENT_ACLS};
  return got;
}
BOOL WINAPI AnsweredInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  const BOOL got = RealSystemCalls().get_file_information(file, info);
  if (got) {
    info->dwFileAttributes |= IsFolder(file) ? g_answers.folder_attributes : IsKept(file) ? g_answers.file_attributes : 0;
  }
  return got;
}
DWORD WINAPI AnsweredType(HANDLE file) {
  return g_answers.file_type != 0 && IsKept(file) ? g_answers.file_type : RealSystemCalls().get_file_type(file);
}

TEST(Keep, RefusesWhatWindowsMayAnswerOfAKeptFileOrItsFolder) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  const std::string folder = dir.path().string() + "\\kept";
  WriteBytes(path, "kassa 5000/tcp\r\n");
  Win32SystemCalls stand_ins = RealSystemCalls();
  stand_ins.get_final_path_name = AnsweredFinalPath;
  stand_ins.get_volume_information_by_handle = AnsweredVolume;
  stand_ins.get_file_information = AnsweredInformation;
  stand_ins.get_file_type = AnsweredType;
  const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
  const struct {
    const char* what;
    KeptAnswers answers;
    bool of_the_folder;  // refused by the keep too, else only by what reads it
    std::string error;
  } cases[] = {
      {"on a drive mapped to a share", {"\\\\?\\UNC\\server\\share\\kept"}, true,
       kept + ": is on a share, where nothing is kept: only on a local disk: \\\\?\\UNC\\server\\share\\kept"},
      {"on a volume that keeps no ACLs", {"", true}, true,
       kept + ": on a volume that keeps no access control lists: " + folder},
      {"the folder a reparse point", {"", false, FILE_ATTRIBUTE_REPARSE_POINT}, true,
       kept + ": in a folder that is a link or reparse point, which is never followed: " + folder},
      {"the file a reparse point", {"", false, 0, FILE_ATTRIBUTE_REPARSE_POINT}, false,
       kept + ": is a link or reparse point, which is never followed"},
      {"the file a pipe", {"", false, 0, 0, FILE_TYPE_PIPE}, false, kept + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_answers = {};
    ChangeOptions options;
    options.keep = KeptFile{kept};
    if (c.of_the_folder) {
      g_answers = c.answers;
      EXPECT_EQ(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).error,
                c.error);
      EXPECT_FALSE(stdfs::exists(kept));
      g_answers = {};
    }
    ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
    g_answers = c.answers;
    EXPECT_EQ(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
    EXPECT_EQ(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
    EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
    g_answers = {};
    ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).ok);
  }
}

// The kept file is made with a DACL of its own, protected, whatever its
// folder passes on to new files, and by its name alone in the folder that
// was checked, held by the handle it was checked through: nobody may
// rename that folder meanwhile. (Wine, unlike Windows, lets a folder above
// it be renamed, and then names the held folder by its old path.)
struct Made {
  std::string in, name, security;
} g_made;
std::function<void()> g_on_check;
NTSTATUS NTAPI RecordingCreation(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                 PIO_STATUS_BLOCK status, PLARGE_INTEGER size, ULONG file_attributes, ULONG share,
                                 ULONG disposition, ULONG options, PVOID ea, ULONG ea_size) {
  char in[MAX_PATH * 2];
  const DWORD n = RealSystemCalls().get_final_path_name(attributes->RootDirectory, in, sizeof in, 0);
  g_made.in = n > 0 && n < sizeof in ? in : "?";
  const std::wstring name(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(wchar_t));
  g_made.name.assign(name.begin(), name.end());
  char* sddl = nullptr;
  if (attributes->SecurityDescriptor != nullptr &&
      ConvertSecurityDescriptorToStringSecurityDescriptorA(attributes->SecurityDescriptor, SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                           &sddl, nullptr)) {
    g_made.security = sddl;
    LocalFree(sddl);
    // The label, spelt as SDDL does (Wine's conversion leaves labels out).
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    void* ace = nullptr;
    if (GetSecurityDescriptorSacl(attributes->SecurityDescriptor, &present, &sacl, &defaulted) && present &&
        sacl != nullptr && GetAce(sacl, 0, &ace)) {
      const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
      const PSID sid = const_cast<DWORD*>(&label->SidStart);
      const DWORD rid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
      g_made.security += std::string("S:(") + (label->Header.AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE ? "ML" : "?") +
                         ";;" + (label->Mask == SYSTEM_MANDATORY_LABEL_NO_WRITE_UP ? "NW" : "?") + ";;;" +
                         (rid == SECURITY_MANDATORY_HIGH_RID ? "HI" : std::to_string(rid)) + ")";
    }
  }
  return RealSystemCalls().nt_create_file(file, access, attributes, status, size, file_attributes, share, disposition,
                                          options, ea, ea_size);
}
BOOL WINAPI CheckedVolume(HANDLE a, LPWSTR b, DWORD c, LPDWORD d, LPDWORD e, LPDWORD f, LPWSTR g, DWORD h) {
  if (g_on_check) std::exchange(g_on_check, nullptr)();
  return RealSystemCalls().get_volume_information_by_handle(a, b, c, d, e, f, g, h);
}

TEST(Keep, MakesItsFileWithADaclOfItsOwnInTheFolderItChecked) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  const std::string folder = dir.path().string() + "\\kept";
  WriteBytes(path, "kassa 5000/tcp\r\n");
  Win32SystemCalls stand_ins = RealSystemCalls();
  stand_ins.nt_create_file = RecordingCreation;
  stand_ins.get_volume_information_by_handle = CheckedVolume;
  const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
  DWORD renaming = ERROR_SUCCESS;
  g_on_check = [&] {
    if (!MoveFileExA(folder.c_str(), (folder + ".moved").c_str(), 0)) renaming = GetLastError();
  };
  g_made = {};
  ChangeOptions options;
  options.keep = KeptFile{kept};
  const RunResult keep = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
  ASSERT_TRUE(keep.ok) << keep.error;
  EXPECT_EQ(renaming, DWORD{ERROR_SHARING_VIOLATION}) << "the folder, held while it is checked and used";
  EXPECT_TRUE(stdfs::exists(kept));
  EXPECT_EQ(g_made.in, "\\\\?\\" + folder) << "made in the folder held";
  EXPECT_EQ(g_made.name, "kassa.kept") << "by its name alone, not by a path";
  // Owned by the Administrators; the system and the Administrators, nobody
  // else, not the process's user by name, nothing inherited; and at high
  // integrity, labelled so.
  EXPECT_EQ(g_made.security.rfind("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", 0), 0u) << g_made.security;
}

// The label, as the process's integrity allows it: only at high integrity
// or above (an elevated administrator, the system), played through the
// table, as Wine runs every program alike.
DWORD g_integrity = SECURITY_MANDATORY_HIGH_RID;
BOOL WINAPI IntegrityOf(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID info, DWORD size, PDWORD needed) {
  if (what != TokenIntegrityLevel) return RealSystemCalls().get_token_information(token, what, info, size, needed);
  static SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
  static PSID label = nullptr;
  if (label != nullptr) FreeSid(label);
  AllocateAndInitializeSid(&mandatory, 1, g_integrity, 0, 0, 0, 0, 0, 0, 0, &label);
  auto* out = static_cast<TOKEN_MANDATORY_LABEL*>(info);
  out->Label.Sid = label;
  out->Label.Attributes = SE_GROUP_INTEGRITY;
  if (needed != nullptr) *needed = sizeof(TOKEN_MANDATORY_LABEL);
  return TRUE;
}

TEST(Keep, LabelsItsFileHighWhereItRunsSo) {
  const struct {
    DWORD integrity;
    const char* security;
  } cases[] = {
      {SECURITY_MANDATORY_MEDIUM_RID, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {SECURITY_MANDATORY_HIGH_RID, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)S:(ML;;NW;;;HI)"},
      {SECURITY_MANDATORY_SYSTEM_RID, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)S:(ML;;NW;;;HI)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.integrity);
    TempDir dir;
    const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
    WriteBytes(path, "kassa 5000/tcp\r\n");
    g_integrity = c.integrity;
    g_made = {};
    Win32SystemCalls stand_ins = RealSystemCalls();
    stand_ins.nt_create_file = RecordingCreation;
    stand_ins.get_token_information = IntegrityOf;
    const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
    ChangeOptions options;
    options.keep = KeptFile{kept};
    const RunResult keep = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
    EXPECT_TRUE(keep.ok) << keep.error;
    EXPECT_EQ(g_made.security, c.security);
  }
}

// Whether `file` is the test's services file, by where it really is.
bool IsServicesFile(HANDLE file) {
  char final_path[MAX_PATH * 2];
  const DWORD n = RealSystemCalls().get_final_path_name(file, final_path, sizeof final_path, 0);
  return n > 9 && n < sizeof final_path && _stricmp(final_path + n - 9, "\\Services") == 0;
}

// A read-only services file is refused at its open, at once, as its
// replacement would only be refused, however long one waited.
BOOL WINAPI ReadOnlyServices(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  const BOOL got = RealSystemCalls().get_file_information(file, info);
  if (got && IsServicesFile(file)) info->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  return got;
}

// A user who may list the kept file's folder holds it open, sharing only
// reading: the keep, the restore and the discard all do their work, held
// folder and all; only the folder's flush, which needs writing, is
// refused, and told as a warning.
TEST(Keep, AFolderHeldSharingOnlyReadingStopsNoForm) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "kassa 5000/tcp\r\n");
  const HANDLE holder = CreateFileA((dir / "kept").c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ChangeOptions options;
  options.keep = KeptFile{kept};
  const RunResult keep = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_TRUE(keep.ok) << keep.error;
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
  EXPECT_EQ(keep.warning.rfind((dir / "kept") + ": ", 0), 0u) << keep.warning;
  EXPECT_NE(keep.warning.find("power loss"), std::string::npos) << keep.warning;
  const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_TRUE(restore.ok) << restore.error;
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  EXPECT_FALSE(stdfs::exists(kept));
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  const RunResult discard = ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_TRUE(discard.ok) << discard.error;
  EXPECT_FALSE(stdfs::exists(kept));
  CloseHandle(holder);
}

// Another program has the kept file open for its attributes, as anyone
// who may list the folder may: a discard that says it is done leaves no
// name behind for the next keep to be refused by; one that cannot says so.
TEST(Discard, IsDoneOnlyOnceTheNameIsGone) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  ASSERT_NO_FATAL_FAILURE(UpdateKeeping(path, kept));
  const HANDLE looker = CreateFileA(kept.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(looker, INVALID_HANDLE_VALUE);
  const RunResult discard = ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept});
  const bool stands = GetFileAttributesA(kept.c_str()) != INVALID_FILE_ATTRIBUTES ||
                      GetLastError() == ERROR_ACCESS_DENIED;
  EXPECT_EQ(discard.ok, !stands) << discard.error;
  if (!discard.ok) EXPECT_EQ(discard.error.rfind(kept + ": still stands", 0), 0u) << discard.error;
  std::printf("a discard beside a look at the attributes: %s\n", discard.ok ? "the name gone at once" : discard.error.c_str());
  CloseHandle(looker);
  EXPECT_FALSE(stdfs::exists(kept));
  ChangeOptions options;
  options.keep = KeptFile{kept};
  EXPECT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4712"}, options).ok)
      << "the next keep refused";
}

// Windows' answers to the removal with POSIX semantics, played through the
// table: taken where it has them; the older disposition only where it does
// not (before Windows 10 1709, FAT); any other refusal told.
std::vector<int> g_disposition_classes;
DWORD g_posix_answer = ERROR_SUCCESS;
BOOL WINAPI DispositionAnswered(HANDLE file, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info, DWORD size) {
  g_disposition_classes.push_back(static_cast<int>(what));
  if (what == static_cast<FILE_INFO_BY_HANDLE_CLASS>(21)) {
    if (g_posix_answer != ERROR_SUCCESS) {
      SetLastError(g_posix_answer);
      return FALSE;
    }
    // Windows with POSIX semantics: the name goes as this call returns.
    FILE_DISPOSITION_INFO old_style = {TRUE};
    return RealSystemCalls().set_file_information(file, FileDispositionInfo, &old_style, sizeof old_style);
  }
  return RealSystemCalls().set_file_information(file, what, info, size);
}

TEST(Discard, RemovesWithPosixSemanticsWhereWindowsHasThem) {
  const struct {
    DWORD answer;
    std::vector<int> classes;
    bool done;
  } cases[] = {
      {ERROR_SUCCESS, {21}, true},
      {ERROR_INVALID_PARAMETER, {21, FileDispositionInfo}, true},
      {ERROR_NOT_SUPPORTED, {21, FileDispositionInfo}, true},
      {ERROR_ACCESS_DENIED, {21}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TempDir dir;
    const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
    ASSERT_NO_FATAL_FAILURE(UpdateKeeping(path, kept));
    g_disposition_classes.clear();
    g_posix_answer = c.answer;
    RunResult discard;
    {
      Win32SystemCalls stand_ins = RealSystemCalls();
      stand_ins.set_file_information = DispositionAnswered;
      const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
      discard = ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept});
    }
    EXPECT_EQ(discard.ok, c.done) << discard.error;
    EXPECT_EQ(g_disposition_classes, c.classes);
    EXPECT_EQ(stdfs::exists(kept), !c.done);
  }
}

// A services file that is no file on a disk (a pipe or a device put at
// its name) is refused at its open, read by no form.
DWORD WINAPI ServicesIsAPipe(HANDLE file) {
  return IsServicesFile(file) ? FILE_TYPE_PIPE : RealSystemCalls().get_file_type(file);
}

// Each refused at once, in the native build's words, by the update and
// the check alike: nothing made beside it, nothing waited for.
TEST(UpdateFailure, RefusedAtItsOpenWhatNoWaitingMends) {
  const struct {
    const char* what;
    void (*stand_in)(Win32SystemCalls&);
    const char* reason;
  } cases[] = {
      {"read-only", [](Win32SystemCalls& c) { c.get_file_information = ReadOnlyServices; }, ": read-only"},
      {"no disk file", [](Win32SystemCalls& c) { c.get_file_type = ServicesIsAPipe; }, ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, "kassa 5000/tcp\r\n");
    Win32SystemCalls stand_ins = RealSystemCalls();
    c.stand_in(stand_ins);
    const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
    FakeClock clock;
    ChangeOptions options;
    options.clock = &clock;
    EXPECT_EQ(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).error,
              path + c.reason);
    EXPECT_TRUE(clock.sleeps.empty()) << "waited for nothing";
    const CheckResult check =
        Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
    if (std::string(c.what) == "no disk file") {
      EXPECT_EQ(check.answer, CheckResult::kCannotTell);
      EXPECT_EQ(check.error, path + c.reason);
    }
    EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});
  }
}

// A user the process cannot be told is no owner to compare with: the
// system's reason, not another user's file.
BOOL WINAPI NoToken(HANDLE, DWORD, PHANDLE) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

TEST(Restore, TellsWhyItsUserCouldNotBeHad) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  ASSERT_NO_FATAL_FAILURE(UpdateKeeping(path, kept));
  Win32SystemCalls stand_ins = RealSystemCalls();
  stand_ins.open_process_token = NoToken;
  const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
  const RunResult result = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_EQ(result.error.rfind(kept + ": "), 0u);
  EXPECT_EQ(result.error.find("another user"), std::string::npos) << result.error;
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
}

TEST(Restore, ReadsOnlyAKeptFileOfItsOwn) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  ASSERT_NO_FATAL_FAILURE(UpdateKeeping(path, kept));
  {
    Win32SystemCalls stand_ins = RealSystemCalls();
    stand_ins.get_security_info = OwnedByEveryone;
    const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
    const RunResult result = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
    EXPECT_EQ(result.error, kept + ": owned by another user");
  }
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
  ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).ok);
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
}

}  // namespace
