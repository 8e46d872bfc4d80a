// The Win32 side's own handling of what Windows answers: every call of a
// whole run answered in turn as Windows may (refused with each error the
// code tells apart and others, short, held), through the side's table.
#include "platform/syscalls/system_calls-win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/file_exception.h"
#include "platform/system/system.h"
#include "platform/system/system-win32.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

enum class Answer {
  kError,
  kShort,
  kNothing,  // written: nothing, and no error
  // Refused with access denied, the name then looked at answering so too,
  // as Windows answers for a file deleted while another process has it
  // open, until that process lets go.
  kDeletePending,
};

// How call number `at` of a run is answered instead of made; a lasting
// answer is given again by every later call of the same name on the same
// file, a passing one only once.
struct Injection {
  int at = 0;
  Answer answer = Answer::kError;
  DWORD error = 0;
  bool lasting = false;
};

constexpr int kTriedForEver = 1000;

// What the stand-ins share for one run.
struct Faults {
  Injection injection;
  // Each call as its name and the file it works on ("directory" for the
  // services file's directory).
  std::vector<std::string> calls;
  bool answered = false;
  std::string answered_call;
  int repeated = 0;
  // The file shown delete-pending, while it is.
  std::string pending;
  // A system whose ReplaceFile moves the old file aside and then cannot
  // move the new one: the first call is answered so, and not counted.
  bool replacement_cut_short = false;
  // What each open of the services file asked for, the flags of each move.
  std::vector<std::pair<DWORD, DWORD>> opened;
  std::vector<DWORD> moves;
};
Faults* g_faults = nullptr;


std::string FileNamed(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return _strnicmp(name.c_str(), "Services", 8) == 0 ? name : "directory";
}
std::string FileOf(HANDLE handle) {
  char path[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleA(handle, path, sizeof path, 0);
  return n == 0 || n >= sizeof path ? "?" : FileNamed(path);
}
std::string NameOf(const std::string& call) { return call.substr(0, call.rfind(' ')); }
std::string FileOfCall(const std::string& call) { return call.substr(call.rfind(' ') + 1); }

// Counts the call; true where it is to be answered instead of made.
bool Hit(const std::string& name, const std::string& file) {
  const std::string call = name + " " + file;
  g_faults->calls.push_back(call);
  if (g_faults->answered) {
    if (!g_faults->injection.lasting || call != g_faults->answered_call) {
      if (file == g_faults->pending && name.rfind("CreateFile", 0) == 0) g_faults->pending.clear();  // let go
      return false;
    }
    return ++g_faults->repeated <= kTriedForEver;
  }
  if (static_cast<int>(g_faults->calls.size()) != g_faults->injection.at) return false;
  g_faults->answered = true;
  g_faults->answered_call = call;
  return true;
}
bool Short() { return g_faults->injection.answer == Answer::kShort; }
template <typename Result>
Result Refuse(Result failed, const std::string& file = "") {
  if (g_faults->injection.answer == Answer::kDeletePending) {
    g_faults->pending = file;
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    SetLastError(g_faults->injection.error);
  }
  return failed;
}

std::string OpenedAs(DWORD access) {
  return access == FILE_READ_ATTRIBUTES ? "CreateFile attributes" : access == DELETE ? "CreateFile delete" : "CreateFile";
}
HANDLE WINAPI CreateFileStandIn(LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g) {
  const std::string file = FileNamed(a);
  if (file == "Services" && b == GENERIC_READ) g_faults->opened.emplace_back(b, c);
  return Hit(OpenedAs(b), file) ? Refuse(INVALID_HANDLE_VALUE, file) : RealSystemCalls().create_file(a, b, c, d, e, f, g);
}
BOOL WINAPI ReadFileStandIn(HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
  if (!Hit("ReadFile", FileOf(a))) return RealSystemCalls().read_file(a, b, c, d, e);
  return Short() ? RealSystemCalls().read_file(a, b, c > 1 ? c / 2 : c, d, e) : Refuse(FALSE);
}
BOOL WINAPI WriteFileStandIn(HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
  if (!Hit("WriteFile", FileOf(a))) return RealSystemCalls().write_file(a, b, c, d, e);
  if (g_faults->injection.answer == Answer::kNothing) {
    *d = 0;
    return TRUE;
  }
  return Short() ? RealSystemCalls().write_file(a, b, c > 1 ? c / 2 : c, d, e) : Refuse(FALSE);
}
BOOL WINAPI FlushStandIn(HANDLE a) { return Hit("FlushFileBuffers", FileOf(a)) ? Refuse(FALSE) : RealSystemCalls().flush_file_buffers(a); }
// A handle is let go of whatever CloseHandle answers.
BOOL WINAPI CloseStandIn(HANDLE a) {
  const bool hit = Hit("CloseHandle", FileOf(a));
  const BOOL closed = RealSystemCalls().close_handle(a);
  return hit ? Refuse(FALSE) : closed;
}
BOOL WINAPI DeleteStandIn(LPCSTR a) { return Hit("DeleteFile", FileNamed(a)) ? Refuse(FALSE) : RealSystemCalls().delete_file(a); }
DWORD WINAPI AttributesStandIn(LPCSTR a) {
  const std::string file = FileNamed(a);
  if (Hit("GetFileAttributes", file)) return Refuse(INVALID_FILE_ATTRIBUTES);
  if (!g_faults->pending.empty() && file == g_faults->pending) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_FILE_ATTRIBUTES;
  }
  return RealSystemCalls().get_file_attributes(a);
}
DWORD WINAPI TypeStandIn(HANDLE a) {
  return Hit("GetFileType", FileOf(a)) ? Refuse<DWORD>(FILE_TYPE_UNKNOWN) : RealSystemCalls().get_file_type(a);
}
BOOL WINAPI InformationStandIn(HANDLE a, LPBY_HANDLE_FILE_INFORMATION b) {
  return Hit("GetFileInformationByHandle", FileOf(a)) ? Refuse(FALSE) : RealSystemCalls().get_file_information(a, b);
}
BOOL WINAPI SetInformationStandIn(HANDLE a, FILE_INFO_BY_HANDLE_CLASS b, LPVOID c, DWORD d) {
  return Hit("SetFileInformationByHandle", FileOf(a)) ? Refuse(FALSE) : RealSystemCalls().set_file_information(a, b, c, d);
}
BOOL WINAPI LockStandIn(HANDLE a, DWORD b, DWORD c, DWORD d, DWORD e, LPOVERLAPPED f) {
  return Hit("LockFileEx", FileOf(a)) ? Refuse(FALSE) : RealSystemCalls().lock_file(a, b, c, d, e, f);
}
BOOL WINAPI MoveStandIn(LPCSTR a, LPCSTR b, DWORD c) {
  g_faults->moves.push_back(c);
  if (!Hit("MoveFileEx", FileNamed(a))) return RealSystemCalls().move_file(a, b, c);
  // "Already there" as it comes about: another run put the old file back
  // first, and its backup is left beside it.
  if (g_faults->injection.error == ERROR_ALREADY_EXISTS) CopyFileA(a, b, TRUE);
  return Refuse(FALSE);
}
BOOL WINAPI ReplaceStandIn(LPCSTR a, LPCSTR b, LPCSTR c, DWORD d, LPVOID e, LPVOID f) {
  if (g_faults->replacement_cut_short) {
    g_faults->replacement_cut_short = false;
    if (!MoveFileA(a, c)) return FALSE;
    SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
    return FALSE;
  }
  if (!Hit("ReplaceFile", FileNamed(a))) return RealSystemCalls().replace_file(a, b, c, d, e, f);
  // As documented: the old file under the backup name, the new one not
  // moved; each other failure leaves both under their own names.
  if (g_faults->injection.error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) MoveFileA(a, c);
  return Refuse(FALSE);
}

// A name's own look names the file asked for; a listing, the directory.
HANDLE WINAPI FindFirstStandIn(LPCSTR a, LPWIN32_FIND_DATAA b) {
  return Hit("FindFirstFile", FileNamed(a)) ? Refuse(INVALID_HANDLE_VALUE) : RealSystemCalls().find_first_file(a, b);
}
BOOL WINAPI FindNextStandIn(HANDLE a, LPWIN32_FIND_DATAA b) {
  return Hit("FindNextFile", "directory") ? Refuse(FALSE) : RealSystemCalls().find_next_file(a, b);
}
BOOL WINAPI FindCloseStandIn(HANDLE a) {
  const bool hit = Hit("FindClose", "directory");
  const BOOL closed = RealSystemCalls().find_close(a);
  return hit ? Refuse(FALSE) : closed;
}

DWORD WINAPI SecurityStandIn(HANDLE a, SE_OBJECT_TYPE b, SECURITY_INFORMATION c, PSID* d, PSID* e, PACL* f, PACL* g,
                             PSECURITY_DESCRIPTOR* h) {
  if (Hit("GetSecurityInfo", FileOf(a))) return g_faults->injection.error;
  return RealSystemCalls().get_security_info(a, b, c, d, e, f, g, h);
}

DWORD WINAPI FinalPathStandIn(HANDLE a, LPSTR b, DWORD c, DWORD d) {
  if (Hit("GetFinalPathNameByHandle", FileOf(a))) {
    SetLastError(g_faults->injection.error);
    return 0;
  }
  return RealSystemCalls().get_final_path_name(a, b, c, d);
}
BOOL WINAPI TokenStandIn(HANDLE a, DWORD b, PHANDLE c) {
  if (Hit("OpenProcessToken", "process")) {
    SetLastError(g_faults->injection.error);
    return FALSE;
  }
  return RealSystemCalls().open_process_token(a, b, c);
}
BOOL WINAPI TokenInformationStandIn(HANDLE a, TOKEN_INFORMATION_CLASS b, LPVOID c, DWORD d, PDWORD e) {
  if (Hit("GetTokenInformation", "process")) {
    SetLastError(g_faults->injection.error);
    return FALSE;
  }
  return RealSystemCalls().get_token_information(a, b, c, d, e);
}

BOOL WINAPI VolumeStandIn(HANDLE a, LPWSTR b, DWORD c, LPDWORD d, LPDWORD e, LPDWORD f, LPWSTR g, DWORD h) {
  return Hit("GetVolumeInformationByHandle", FileOf(a)) ? Refuse(FALSE)
                                                        : RealSystemCalls().get_volume_information_by_handle(a, b, c, d, e, f, g, h);
}
// What NtCreateFile answers for the error a stand-in gives.
NTSTATUS StatusOf(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION: return static_cast<NTSTATUS>(0xC0000043);
    case ERROR_FILE_EXISTS: return static_cast<NTSTATUS>(0xC0000035);
    case ERROR_FILE_NOT_FOUND: return static_cast<NTSTATUS>(0xC0000034);
    case ERROR_INVALID_FUNCTION: return static_cast<NTSTATUS>(0xC0000010);
    default: return static_cast<NTSTATUS>(0xC0000022);  // access denied, and delete-pending's
  }
}
NTSTATUS NTAPI NtCreateFileStandIn(PHANDLE a, ACCESS_MASK b, POBJECT_ATTRIBUTES c, PIO_STATUS_BLOCK d, PLARGE_INTEGER e,
                                   ULONG f, ULONG g, ULONG h, ULONG i, PVOID j, ULONG k) {
  const std::wstring wide(c->ObjectName->Buffer, c->ObjectName->Length / sizeof(wchar_t));
  const std::string file = FileNamed(std::string(wide.begin(), wide.end()));
  if (Hit("NtCreateFile", file)) {
    Refuse(FALSE, file);
    return StatusOf(GetLastError());
  }
  return RealSystemCalls().nt_create_file(a, b, c, d, e, f, g, h, i, j, k);
}

Win32SystemCalls StandIns() {
  Win32SystemCalls calls = {};
  calls.get_final_path_name = FinalPathStandIn;
  calls.open_process_token = TokenStandIn;
  calls.get_token_information = TokenInformationStandIn;
  // A comparison of two SIDs in memory, which nothing on Windows fails.
  calls.equal_sid = RealSystemCalls().equal_sid;
  calls.create_file = CreateFileStandIn;
  calls.read_file = ReadFileStandIn;
  calls.write_file = WriteFileStandIn;
  calls.flush_file_buffers = FlushStandIn;
  calls.close_handle = CloseStandIn;
  calls.delete_file = DeleteStandIn;
  calls.get_file_attributes = AttributesStandIn;
  calls.get_file_type = TypeStandIn;
  calls.get_file_information = InformationStandIn;
  calls.set_file_information = SetInformationStandIn;
  calls.lock_file = LockStandIn;
  calls.move_file = MoveStandIn;
  calls.replace_file = ReplaceStandIn;
  calls.find_first_file = FindFirstStandIn;
  calls.find_next_file = FindNextStandIn;
  calls.find_close = FindCloseStandIn;
  calls.get_system_directory = RealSystemCalls().get_system_directory;
  calls.get_proc_address = RealSystemCalls().get_proc_address;
  calls.set_dll_directory = RealSystemCalls().set_dll_directory;
  calls.get_security_info = SecurityStandIn;
  calls.get_volume_information_by_handle = VolumeStandIn;
  calls.nt_create_file = NtCreateFileStandIn;
  // The meaning of an NTSTATUS, which nothing fails.
  calls.nt_status_to_dos_error = RealSystemCalls().nt_status_to_dos_error;
  return calls;
}

// The stand-ins in the table for as long as it lives, however the test
// that made it ends.
struct WithStandIns : testing_util::StandInsAnswering<Win32SystemCalls, Faults> {
  explicit WithStandIns(Faults& faults)
      : StandInsAnswering(SystemCalls(), RealSystemCalls(), StandIns(), g_faults, faults) {}
};

struct Reply {
  Answer answer;
  DWORD error;
};

// What each call may answer: access denied and an error the code does not
// know for every call, and these besides.
std::vector<Reply> RepliesOf(const std::string& call) {
  static const std::map<std::string, std::vector<Reply>> kBesides = {
      {"CreateFile", {{Answer::kError, ERROR_SHARING_VIOLATION}, {Answer::kError, ERROR_FILE_EXISTS},
                      {Answer::kError, ERROR_FILE_NOT_FOUND}}},
      {"CreateFile attributes", {{Answer::kError, ERROR_SHARING_VIOLATION}, {Answer::kDeletePending, 0},
                                 {Answer::kError, ERROR_FILE_NOT_FOUND}}},
      {"CreateFile delete", {{Answer::kError, ERROR_SHARING_VIOLATION}, {Answer::kError, ERROR_FILE_NOT_FOUND}}},
      {"NtCreateFile", {{Answer::kError, ERROR_SHARING_VIOLATION}, {Answer::kError, ERROR_FILE_EXISTS},
                        {Answer::kError, ERROR_FILE_NOT_FOUND}}},
      {"DeleteFile", {{Answer::kError, ERROR_SHARING_VIOLATION}}},
      {"GetFileAttributes", {{Answer::kError, ERROR_FILE_NOT_FOUND}}},
      {"LockFileEx", {{Answer::kError, ERROR_LOCK_VIOLATION}}},
      {"ReadFile", {{Answer::kShort, 0}}},
      {"WriteFile", {{Answer::kError, ERROR_DISK_FULL}, {Answer::kShort, 0}, {Answer::kNothing, 0}}},
      {"MoveFileEx", {{Answer::kError, ERROR_SHARING_VIOLATION}, {Answer::kError, ERROR_ALREADY_EXISTS}}},
      {"ReplaceFile", {{Answer::kError, ERROR_SHARING_VIOLATION}, {Answer::kError, ERROR_UNABLE_TO_REMOVE_REPLACED},
                       {Answer::kError, ERROR_UNABLE_TO_MOVE_REPLACEMENT},
                       {Answer::kError, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2}}},
  };
  std::vector<Reply> replies = {{Answer::kError, ERROR_ACCESS_DENIED}, {Answer::kError, ERROR_INVALID_FUNCTION}};
  if (const auto besides = kBesides.find(call); besides != kBesides.end()) {
    replies.insert(replies.end(), besides->second.begin(), besides->second.end());
  }
  return replies;
}

// What a run must make of an answer, as on the POSIX side. A passing hold
// (another program's handle, a file delete-pending, a name missing in the
// middle of another run's replacement) is waited out, and fails the run
// once the wait is over where the step is needed; what only says how to
// go on, what another run did, or what only tidies is taken as it is;
// what the run cannot get past fails it at once. Given once, what fails a
// pass is got past by the next one.
struct Outcome {
  bool fails;  // given lasting
  bool hold;   // waited out
  bool lasting;
};

Outcome OutcomeOf(const std::string& call, const std::string& file, const Reply& reply, bool stale_temporary) {
  const Outcome fails = {true, false, true}, waited_out = {true, true, true}, taken = {false, false, true};
  if (reply.answer == Answer::kShort) return {false, false, false};
  if (reply.answer == Answer::kNothing) return fails;
  const DWORD e = reply.error;
  const bool backup = file == "Services.tmp.bak";
  const bool sharing = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
  // Whether a backup stands, and its removal, only tidy up.
  if (backup && (call == "GetFileAttributes" || call == "DeleteFile")) return {false, sharing, true};
  // The new file, moved after a replacement cut short, and failing so: the
  // old one is put back, and the next pass replaces anew. Access denied is
  // a hold, as for ReplaceFile.
  if (call == "MoveFileEx" && file == "Services.tmp") return {false, sharing || e == ERROR_ACCESS_DENIED, true};
  // The kept file's folder, and the services file's, told apart: missing
  // or going, it is no hold of another run's.
  if (call == "CreateFile attributes" && file == "directory" && !sharing) return fails;
  if (sharing || reply.answer == Answer::kDeletePending) return waited_out;
  // Looked at again after the lock: gone in the middle of another run's
  // replacement.
  if (call == "CreateFile attributes" && e == ERROR_FILE_NOT_FOUND) return waited_out;
  if (file == "Services.tmp" && stale_temporary) {
    // The last temporary file, deleted, still delete-pending: Windows
    // answers access denied, Wine that it exists.
    if (call == "CreateFile" && (e == ERROR_ACCESS_DENIED || e == ERROR_FILE_EXISTS)) return waited_out;
    if (call == "GetFileAttributes" && e == ERROR_ACCESS_DENIED) return waited_out;
  }
  // Not there, or cannot be looked at: creating it anew tells.
  if (call == "GetFileAttributes" && file == "Services.tmp") return stale_temporary ? fails : taken;
  if (call == "ReplaceFile") {
    // Both files under their own names: something holds one of them.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_UNABLE_TO_REMOVE_REPLACED || e == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      return waited_out;
    }
    if (e == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) return {false, false, false};  // brought to a whole file
  }
  // Another run put the old file back first.
  if (call == "MoveFileEx" && e == ERROR_ALREADY_EXISTS) return {false, false, false};
  // A name not found as the directory spells it is asked for as spelt,
  // which the open or the creation that follows answers.
  if (call.rfind("Find", 0) == 0) return taken;
  // A handle that was only read through is let go of all the same; one
  // written through (the new file, the kept lines) must close whole.
  if (call == "CloseHandle" && file != "Services.tmp" && file != "Services.kept") return taken;
  return fails;
}

std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp\r\n";
    if (i == count / 2) text += "kassa 5000/tcp\r\n";
  }
  return text;
}

const std::string kOld = Lines(2000);

// What stands beside the services file, but the kept lines' own folder.
std::vector<std::string> Beside(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "Services" && name != "keep") names.push_back(name);
  }
  return names;
}

DWORD Handles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

RunResult Update(const std::string& path, const RunOptions& o) {
  return ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"}, o);
}
RunResult Removal(const std::string& path, const RunOptions& o) {
  return ServicesFile(SystemFileSystem(), path).Remove(ServiceName{"Kassa"}, o);
}

// Where a run keeps the service's lines, and a restore finds them: a folder
// of its own beside the services file, named so that the calls on it are
// told apart.
std::string KeptIn(const std::string& path) { return DirectoryOf(path) + "\\keep\\Services.kept"; }
RunResult KeepAndUpdate(const std::string& path, const RunOptions& o) {
  ChangeOptions keeping = o;
  keeping.keep = KeptFile{KeptIn(path)};
  return Update(path, keeping);
}
RunResult Restore(const std::string& path, const RunOptions& o) {
  return ServicesFile(SystemFileSystem(), path).Restore(ServiceName{"Kassa"}, KeptFile{KeptIn(path)}, o);
}
using testing_util::KeptEntry;

// A whole run in a directory of its own, set up afresh for each answer.
struct Scenario {
  const char* what;
  std::function<void(const TempDir& dir)> setup;
  RunResult (*run)(const std::string& path, const RunOptions&);
  bool replacement_cut_short;
};

const Scenario kScenarios[] = {
    {"keep, then update",
     [](const TempDir& d) {
       WriteBytes(d / "Services", kOld);
       stdfs::create_directory(d.path() / "keep");
     },
     KeepAndUpdate, false},
    {"restore",
     [](const TempDir& d) {
       WriteBytes(d / "Services", kOld);
       stdfs::create_directory(d.path() / "keep");
       WriteBytes((d.path() / "keep" / "Services.kept").string(), KeptEntry(kOld));
     },
     Restore, false},
    {"update", [](const TempDir& d) { WriteBytes(d / "Services", kOld); }, Update, false},
    {"removal", [](const TempDir& d) { WriteBytes(d / "Services", kOld); }, Removal, false},
    // What a crash between the renames of the replacement left.
    {"mend, then update",
     [](const TempDir& d) {
       WriteBytes(d / "Services.tmp.bak", kOld);
       WriteBytes(d / "Services.tmp", "half");
     },
     Update, false},
    // A crash after both renames: the backup is removed.
    {"backup left beside",
     [](const TempDir& d) {
       WriteBytes(d / "Services", kOld);
       WriteBytes(d / "Services.tmp.bak", kOld);
     },
     Removal, false},
    // The old file moved aside and the new one not moved: brought to a
    // whole file by moves of the run's own.
    {"replacement cut short", [](const TempDir& d) { WriteBytes(d / "Services", kOld); }, Update, true},
};

std::string Describe(const Reply& reply, bool lasting) {
  const std::string what = reply.answer == Answer::kShort           ? "short"
                           : reply.answer == Answer::kNothing       ? "with nothing written"
                           : reply.answer == Answer::kDeletePending ? "delete-pending"
                                                                    : std::to_string(reply.error);
  return what + (lasting ? ", lasting" : ", once");
}

// Each scenario a test of its own, so that shards of the tests share them.
class EachCallOfARun : public testing::TestWithParam<std::size_t> {};

TEST_P(EachCallOfARun, AnsweredAsWindowsMay) {
  const Scenario& scenario = kScenarios[GetParam()];
  SCOPED_TRACE(scenario.what);
  testing_util::FakeClock clock;
  ChangeOptions options;
  options.clock = &clock;
  options.buffer_size = 4096;

  TempDir clean;
  scenario.setup(clean);
  Faults recorded;
  recorded.replacement_cut_short = scenario.replacement_cut_short;
  {
    WithStandIns stand_ins(recorded);
    ASSERT_TRUE(scenario.run(clean / "Services", options).ok);
  }
  const std::string expected = ReadBytes(clean / "Services");
  ASSERT_GT(recorded.calls.size(), 20u);
  // Held, the file lets others read it and lets the replacement move it,
  // and no one write it; no move ever replaces what it finds.
  for (const auto& [access, sharing] : recorded.opened) {
    EXPECT_EQ(sharing, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_DELETE));
  }
  for (const DWORD flags : recorded.moves) EXPECT_EQ(flags & MOVEFILE_REPLACE_EXISTING, 0u) << flags;
  const std::size_t second_pass =
      std::find(recorded.calls.rbegin(), recorded.calls.rend(), "CreateFile Services").base() - recorded.calls.begin();
  // A name given is flushed with its directory before the run holds the
  // file under it; what fails between the two only makes it durable or
  // tidies up.
  const std::vector<bool> tidying = testing_util::CheckReplacementOrder(
      recorded.calls, {{"ReplaceFile", "MoveFileEx"}, "ReplaceFile Services", "WriteFile Services.tmp",
                       "CloseHandle Services.tmp", "CreateFile Services", "FlushFileBuffers directory"});
  // The directory's flush after the replacement: the change stands, and
  // the run says that a power loss may still take it back.
  std::vector<bool> not_durable(recorded.calls.size() + 1, false);
  std::string name_given;
  for (std::size_t at = 1; at <= recorded.calls.size(); ++at) {
    const std::string& call = recorded.calls[at - 1];
    if (NameOf(call) == "ReplaceFile" || NameOf(call) == "MoveFileEx") name_given = call;
    if (call == "CreateFile Services") name_given.clear();
    not_durable[at] = (name_given == "ReplaceFile Services" || name_given == "MoveFileEx Services.tmp") &&
                      (call == "CreateFile directory" || call == "FlushFileBuffers directory");
  }
  std::set<std::string> before;
  std::string before_bytes;
  {
    TempDir fresh;
    scenario.setup(fresh);
    for (const std::string& name : Beside(fresh)) before.insert(name);
    before_bytes = ReadBytes(fresh / "Services");
  }
  const bool stale_temporary = before.count("Services.tmp") != 0;

  int runs = 0;
  for (std::size_t at = 1; at <= recorded.calls.size(); ++at) {
    const std::string call = recorded.calls[at - 1];
    for (const Reply& reply : RepliesOf(NameOf(call))) {
      const Outcome table = OutcomeOf(NameOf(call), FileOfCall(call), reply, stale_temporary);
      for (const bool lasting : {table.lasting, false}) {
        // The first pass's result stands, or the name given does.
        const bool done = at >= second_pass || tidying[at];
        TempDir dir;
        const std::string path = dir / "Services";
        scenario.setup(dir);
        const DWORD handles = Handles();
        Faults faults;
        faults.replacement_cut_short = scenario.replacement_cut_short;
        faults.injection = {static_cast<int>(at), reply.answer, reply.error, lasting};
        RunResult result;
        {
          WithStandIns stand_ins(faults);
          result = scenario.run(path, options);
        }
        ++runs;
        std::vector<std::string> wrong;
        const auto want = [&](bool held, const std::string& what) {
          if (!held) wrong.push_back(what);
        };
        const bool waited = !clock.sleeps.empty();
        clock.sleeps.clear();
        want(faults.answered, "the run took another way before it");
        want(faults.repeated <= kTriedForEver, "asked again and again");
        want(Handles() == handles, "a handle leaked");
        const bool exists = stdfs::exists(path);
        const std::string now = exists ? ReadBytes(path) : "";
        // The kept file's own "not there", in its checked folder: nothing
        // kept, nothing to put back, and the run says so.
        const bool nothing_kept =
            call == "NtCreateFile Services.kept" && reply.error == ERROR_FILE_NOT_FOUND && !done;
        if (nothing_kept) {
          want(result.ok && result.note.find("nothing kept there") != std::string::npos,
               "not done as nothing kept: \"" + result.note + "\"");
          want(now == before_bytes, "the file changed");
        } else if (lasting && table.fails && !done) {
          want(!result.ok, "reported done");
          want((exists ? now : ReadBytes(path + ".tmp.bak")) == kOld, "the old content is gone");
          want(result.error.rfind(dir.path().string(), 0) == 0, "the reason names no file");
          if (table.hold) want(waited, "did not wait");
        } else {
          want(result.ok, "failed");
          want(now == expected, "the file holds other bytes than the fast path's");
          // A hold given once is waited out; given again and again, an
          // earlier flush's answer is the replacement's too.
          bool warned = not_durable[at] && !(table.hold && !lasting);
          for (std::size_t later = at + 1; lasting && later <= recorded.calls.size(); ++later) {
            warned = warned || (not_durable[later] && recorded.calls[later - 1] == call);
          }
          if (warned) {
            want(result.warning.rfind(dir.path().string(), 0) == 0 && result.warning.find("power loss") != std::string::npos,
                 "not told that the change may not last: \"" + result.warning + "\"");
          } else {
            want(result.warning.empty(), "a warning for nothing: " + result.warning);
          }
        }
        // A hold is waited out, and only while the run has work to do;
        // the rest is told at once.
        if (!table.hold || at >= second_pass) want(!waited, "waited for what is no hold");
        const bool may_stay = NameOf(call) == "DeleteFile" || call == "GetFileAttributes Services.tmp.bak";
        if (!may_stay && exists) {
          for (const std::string& name : Beside(dir)) {
            want(!result.ok && before.count(name) != 0, "left " + name + " beside");
          }
        }
        for (const std::string& what : wrong) {
          ADD_FAILURE() << scenario.what << ": call " << at << ", " << call << " answered " << Describe(reply, lasting)
                        << ": " << what << (result.ok ? "" : " (" + result.error + ")");
        }
        if (!table.lasting) break;
      }
    }
  }
  std::printf("%s: %zu calls, %d runs with one answered otherwise\n", scenario.what, recorded.calls.size(), runs);
}

INSTANTIATE_TEST_SUITE_P(SystemCalls, EachCallOfARun, testing::Range<std::size_t>(0, std::size(kScenarios)));

// The check opens to read, sharing everything, and reads: no call that
// writes, creates, moves, deletes, flushes or locks anything.
TEST(SystemCalls, TheCheckOnlyOpensReadsAndCloses) {
  const std::set<std::string> looking = {"CreateFile", "GetFileType", "ReadFile", "CloseHandle"};
  testing_util::ForEachCheckOfAFile([&](const std::string& path, const std::optional<std::string>& port) {
    Faults faults;
    CheckResult result;
    {
      WithStandIns stand_ins(faults);
      result = ServicesFile(SystemFileSystem(), path).Check(ServiceName{"Kassa"}, PortIfAny(port));
    }
    EXPECT_NE(result.answer, CheckResult::kCannotTell) << result.error;
    EXPECT_FALSE(faults.calls.empty());
    for (const std::string& call : faults.calls) EXPECT_EQ(looking.count(NameOf(call)), 1u) << call;
    for (const auto& [access, sharing] : faults.opened) {
      EXPECT_EQ(access, static_cast<DWORD>(GENERIC_READ));
      EXPECT_EQ(sharing, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    }
  });
}

// The system directory where Windows cannot give it whole: refused, not
// taken as what the buffer holds.
UINT g_system_directory_length;
UINT WINAPI SystemDirectoryStandIn(LPSTR buffer, UINT size) {
  if (size > 0) buffer[0] = 'X';
  return g_system_directory_length;
}

TEST(SystemCalls, SystemDirectoryNotGivenWholeIsRefused) {
  for (const UINT length : {0u, static_cast<UINT>(kSystemDirectoryBufferSize), 40000u}) {
    SCOPED_TRACE(length);
    g_system_directory_length = length;
    Win32SystemCalls calls = RealSystemCalls();
    calls.get_system_directory = SystemDirectoryStandIn;
    const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
    std::string error;
    try {
      SystemDirectoryOfThisSystem();
    } catch (const CFileException& e) {
      error = e.Message();
    }
    EXPECT_EQ(error, "system directory: cannot be obtained");
  }
  EXPECT_FALSE(SystemDirectoryOfThisSystem().empty());
}

// Where Windows lacks SetDefaultDllDirectories (7 without its loader
// update), the current directory still leaves the DLL search.
FARPROC WINAPI WithoutDefaultDllDirectories(HMODULE module, LPCSTR name) {
  if (std::string(name) == "SetDefaultDllDirectories") return nullptr;
  return RealSystemCalls().get_proc_address(module, name);
}
std::vector<std::string> g_dll_directories;
BOOL WINAPI RecordDllDirectory(LPCSTR path) {
  g_dll_directories.push_back(path == nullptr ? "(none)" : path);
  return TRUE;
}

TEST(SystemCalls, WithoutDefaultDllDirectoriesTheCurrentDirectoryLeavesTheSearch) {
  Win32SystemCalls calls = RealSystemCalls();
  calls.get_proc_address = WithoutDefaultDllDirectories;
  calls.set_dll_directory = RecordDllDirectory;
  const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
  g_dll_directories.clear();
  RestrictDllSearchToSystemDirectory();
  EXPECT_EQ(g_dll_directories, std::vector<std::string>{""});
}

// Redirection Guard, asked for where the system has the call, and gone
// without where it has not (Windows 7).
PROCESS_MITIGATION_POLICY g_policy_asked = ProcessDEPPolicy;
DWORD g_redirection_trust = 0;
BOOL WINAPI RecordPolicy(PROCESS_MITIGATION_POLICY policy, PVOID data, SIZE_T size) {
  g_policy_asked = policy;
  if (size == sizeof(PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY)) {
    g_redirection_trust = static_cast<PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY*>(data)->EnforceRedirectionTrust;
  }
  return TRUE;
}
FARPROC WINAPI WithPolicy(HMODULE module, LPCSTR name) {
  if (std::string(name) == "SetProcessMitigationPolicy") return reinterpret_cast<FARPROC>(&RecordPolicy);
  return RealSystemCalls().get_proc_address(module, name);
}
FARPROC WINAPI WithoutPolicy(HMODULE module, LPCSTR name) {
  if (std::string(name) == "SetProcessMitigationPolicy") return nullptr;
  return RealSystemCalls().get_proc_address(module, name);
}

TEST(SystemCalls, RedirectionGuardWhereTheSystemHasIt) {
  Win32SystemCalls calls = RealSystemCalls();
  calls.get_proc_address = WithPolicy;
  {
    const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
    EXPECT_TRUE(TrustNoRedirection());
  }
  EXPECT_EQ(g_policy_asked, ProcessRedirectionTrustPolicy);
  EXPECT_EQ(g_redirection_trust, 1u);
  calls.get_proc_address = WithoutPolicy;
  const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
  EXPECT_FALSE(TrustNoRedirection());
}

}  // namespace

namespace {

// A directory whose names have case (made so for Linux programs), which
// Wine cannot make: a name's own look finds only itself as spelt, and the
// listing holds two other spellings of the services file.
const std::vector<std::string> kListing = {".", "..", "SERVICES", "services", "Services.tmp.bak"};
std::size_t g_listed;
const HANDLE kListingHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x7e57));
bool List(LPWIN32_FIND_DATAA found) {
  if (g_listed == kListing.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  *found = {};
  std::strcpy(found->cFileName, kListing[g_listed++].c_str());
  return true;
}
HANDLE WINAPI FindAsSpeltOnly(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
  const std::string asked(pattern);
  const std::string name = asked.substr(asked.find_last_of('\\') + 1);
  g_listed = 0;
  if (name == "*") return List(found) ? kListingHandle : INVALID_HANDLE_VALUE;
  if (std::find(kListing.begin(), kListing.end(), name) != kListing.end()) {
    List(found);
    std::strcpy(found->cFileName, name.c_str());
    return kListingHandle;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
BOOL WINAPI FindNextInListing(HANDLE, LPWIN32_FIND_DATAA found) { return List(found); }
BOOL WINAPI FindCloseListing(HANDLE) { return TRUE; }

TEST(SystemCalls, InADirectoryWhoseNamesHaveCaseTwoOtherSpellingsAreRefused) {
  TempDir dir;
  Win32SystemCalls calls = RealSystemCalls();
  calls.find_first_file = FindAsSpeltOnly;
  calls.find_next_file = FindNextInListing;
  calls.find_close = FindCloseListing;
  const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
  std::string error;
  try {
    SystemFileSystem().SpellingIn(dir.path().string(), "Services");
  } catch (const CFileException& e) {
    error = e.Message();
  }
  EXPECT_EQ(error, dir / "Services" + ": several names differ only in case: SERVICES, services");
  // As spelt, where it stands so; the one other spelling; none: as asked.
  EXPECT_EQ(SystemFileSystem().SpellingsIn(dir.path().string(), {"SERVICES", "services.TMP.bak", "Services.tmp"}),
            (std::vector<std::string>{"SERVICES", "Services.tmp.bak", "Services.tmp"}));
}

}  // namespace
