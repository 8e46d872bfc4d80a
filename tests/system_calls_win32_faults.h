// The Win32 table's stand-ins and what each of their answers must make
// of a run: the faults that system_calls_win32_test.cc plays through a
// whole run, one call at a time. Included there alone.
#pragma once

#include "platform/syscalls/system_calls-win32.h"
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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


}  // namespace
