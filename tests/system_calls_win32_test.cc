// The Win32 side's own handling of what Windows answers: every call of a
// whole run answered in turn as Windows may (refused with each error the
// code tells apart and others, short, held), through the side's table.
#include "platform/system_calls-win32.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

// Call number `at` answered with `error` (or, with `error` 0, short).
struct Faults {
  int at = 0;
  DWORD error = 0;
  std::vector<std::string> calls;
  bool answered = false;
  // What each CreateFile asked for: access and sharing.
  std::vector<std::pair<DWORD, DWORD>> opened;
};
Faults* g_faults = nullptr;

const Win32SystemCalls& Real() { return RealSystemCalls(); }

bool Hit(const char* name) {
  g_faults->calls.push_back(name);
  if (static_cast<int>(g_faults->calls.size()) != g_faults->at) return false;
  g_faults->answered = true;
  return true;
}
bool Short() { return g_faults->error == 0; }
template <typename Result>
Result Refuse(Result failed) {
  SetLastError(g_faults->error);
  return failed;
}

HANDLE WINAPI CreateFileStandIn(LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g) {
  g_faults->opened.emplace_back(b, c);
  return Hit("CreateFile") ? Refuse(INVALID_HANDLE_VALUE) : Real().create_file(a, b, c, d, e, f, g);
}
BOOL WINAPI ReadFileStandIn(HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
  if (!Hit("ReadFile")) return Real().read_file(a, b, c, d, e);
  return Short() ? Real().read_file(a, b, c > 1 ? c / 2 : c, d, e) : Refuse(FALSE);
}
BOOL WINAPI WriteFileStandIn(HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
  if (!Hit("WriteFile")) return Real().write_file(a, b, c, d, e);
  return Short() ? Real().write_file(a, b, c > 1 ? c / 2 : c, d, e) : Refuse(FALSE);
}
BOOL WINAPI FlushStandIn(HANDLE a) { return Hit("FlushFileBuffers") ? Refuse(FALSE) : Real().flush_file_buffers(a); }
// A handle is let go of whatever CloseHandle answers.
BOOL WINAPI CloseStandIn(HANDLE a) {
  const bool hit = Hit("CloseHandle");
  const BOOL closed = Real().close_handle(a);
  return hit ? Refuse(FALSE) : closed;
}
BOOL WINAPI DeleteStandIn(LPCSTR a) { return Hit("DeleteFile") ? Refuse(FALSE) : Real().delete_file(a); }
DWORD WINAPI AttributesStandIn(LPCSTR a) {
  return Hit("GetFileAttributes") ? Refuse(INVALID_FILE_ATTRIBUTES) : Real().get_file_attributes(a);
}
DWORD WINAPI TypeStandIn(HANDLE a) {
  return Hit("GetFileType") ? Refuse<DWORD>(FILE_TYPE_UNKNOWN) : Real().get_file_type(a);
}
BOOL WINAPI InformationStandIn(HANDLE a, LPBY_HANDLE_FILE_INFORMATION b) {
  return Hit("GetFileInformationByHandle") ? Refuse(FALSE) : Real().get_file_information(a, b);
}
BOOL WINAPI SetInformationStandIn(HANDLE a, FILE_INFO_BY_HANDLE_CLASS b, LPVOID c, DWORD d) {
  return Hit("SetFileInformationByHandle") ? Refuse(FALSE) : Real().set_file_information(a, b, c, d);
}
BOOL WINAPI LockStandIn(HANDLE a, DWORD b, DWORD c, DWORD d, DWORD e, LPOVERLAPPED f) {
  return Hit("LockFileEx") ? Refuse(FALSE) : Real().lock_file(a, b, c, d, e, f);
}
BOOL WINAPI MoveStandIn(LPCSTR a, LPCSTR b, DWORD c) {
  return Hit("MoveFileEx") ? Refuse(FALSE) : Real().move_file(a, b, c);
}
BOOL WINAPI ReplaceStandIn(LPCSTR a, LPCSTR b, LPCSTR c, DWORD d, LPVOID e, LPVOID f) {
  return Hit("ReplaceFile") ? Refuse(FALSE) : Real().replace_file(a, b, c, d, e, f);
}

const Win32SystemCalls kStandIns = {
    CreateFileStandIn, ReadFileStandIn,    WriteFileStandIn,      FlushStandIn, CloseStandIn,
    DeleteStandIn,     AttributesStandIn,  TypeStandIn,           InformationStandIn,
    SetInformationStandIn, LockStandIn,    MoveStandIn,           ReplaceStandIn,
};

std::vector<DWORD> AnswersOf(const std::string& call) {
  std::vector<DWORD> answers = {ERROR_ACCESS_DENIED, ERROR_INVALID_FUNCTION};
  if (call == "CreateFile" || call == "DeleteFile" || call == "ReplaceFile" || call == "MoveFileEx") {
    answers.push_back(ERROR_SHARING_VIOLATION);
  }
  if (call == "CreateFile" || call == "GetFileAttributes") answers.push_back(ERROR_FILE_NOT_FOUND);
  if (call == "LockFileEx") answers.push_back(ERROR_LOCK_VIOLATION);
  if (call == "WriteFile") answers.push_back(ERROR_DISK_FULL);
  if (call == "ReplaceFile") {
    answers.push_back(ERROR_UNABLE_TO_REMOVE_REPLACED);
    answers.push_back(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  }
  if (call == "ReadFile" || call == "WriteFile") answers.push_back(0);  // short
  return answers;
}

// Held for a moment, or only part done: the run gets through at once.
bool Harmless(const std::string& call, DWORD error) {
  if (error == 0) return true;
  if (call == "LockFileEx" && error == ERROR_LOCK_VIOLATION) return true;
  return error == ERROR_SHARING_VIOLATION && call != "MoveFileEx";
}

std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp\r\n";
    if (i == count / 2) text += "kassa 5000/tcp\r\n";
  }
  return text;
}

std::vector<std::string> Beside(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "Services") names.push_back(name);
  }
  return names;
}

DWORD Handles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

TEST(SystemCalls, EachCallOfARunAnsweredAsWindowsMay) {
  const std::string old_content = Lines(2000);
  testing_util::FakeClock clock;
  UpdateOptions options;
  options.clock = &clock;
  options.buffer_size = 4096;

  TempDir clean;
  WriteBytes(clean / "Services", old_content);
  Faults recorded;
  g_faults = &recorded;
  SystemCalls() = kStandIns;
  ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), clean / "Services", "Kassa", "4711", options).ok);
  SystemCalls() = RealSystemCalls();
  const std::string expected = ReadBytes(clean / "Services");

  int runs = 0;
  for (std::size_t at = 1; at <= recorded.calls.size(); ++at) {
    const std::string call = recorded.calls[at - 1];
    for (const DWORD error : AnswersOf(call)) {
      SCOPED_TRACE("call " + std::to_string(at) + ", " + call + " answered " + std::to_string(error));
      TempDir dir;
      const std::string path = dir / "Services";
      WriteBytes(path, old_content);
      const DWORD handles = Handles();
      Faults faults;
      faults.at = static_cast<int>(at);
      faults.error = error;
      g_faults = &faults;
      SystemCalls() = kStandIns;
      const UpdateResult result = UpdateServicesFileAt(SystemFileSystem(), path, "Kassa", "4711", options);
      SystemCalls() = RealSystemCalls();
      g_faults = nullptr;
      ++runs;
      if (!faults.answered) continue;
      EXPECT_EQ(Handles(), handles) << "a handle leaked";
      const std::string now = ReadBytes(path);
      EXPECT_EQ(now, result.ok ? expected : old_content) << (result.ok ? "reported done" : result.error);
      if (!result.ok) {
        EXPECT_EQ(result.error.rfind(dir.path().string(), 0), 0u) << "the reason names no file: " << result.error;
      }
      if (Harmless(call, error)) {
        EXPECT_TRUE(result.ok) << result.error;
      }
      if (call != "DeleteFile") {
        EXPECT_EQ(Beside(dir), std::vector<std::string>()) << result.error;
      }
    }
  }
  std::printf("%zu calls, %d runs with one answered otherwise\n", recorded.calls.size(), runs);
}

// The check opens to read, sharing everything, and reads: no call that
// writes, creates, moves, deletes, flushes or locks anything.
TEST(SystemCalls, TheCheckOnlyOpensReadsAndCloses) {
  const std::set<std::string> looking = {"CreateFile", "GetFileType", "ReadFile", "CloseHandle"};
  testing_util::ForEachCheckOfAFile([&](const std::string& path, const std::optional<std::string>& port) {
    Faults faults;
    g_faults = &faults;
    SystemCalls() = kStandIns;
    const CheckResult result = CheckAt(SystemFileSystem(), path, "Kassa", port);
    SystemCalls() = RealSystemCalls();
    g_faults = nullptr;
    EXPECT_NE(result.answer, CheckResult::kCannotTell) << result.error;
    EXPECT_FALSE(faults.calls.empty());
    for (const std::string& call : faults.calls) EXPECT_EQ(looking.count(call), 1u) << call;
    for (const auto& [access, sharing] : faults.opened) {
      EXPECT_EQ(access, static_cast<DWORD>(GENERIC_READ));
      EXPECT_EQ(sharing, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    }
  });
}

}  // namespace
