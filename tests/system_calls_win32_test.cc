// The Win32 side's own handling of what Windows answers: every call of a
// whole run answered in turn as Windows may (refused with each error the
// code tells apart and others, short, held), through the side's table.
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

#include "forms_util.h"
#include "platform/base/file_exception.h"
#include "platform/syscalls/system_calls-win32.h"
#include "platform/system/system-win32.h"
#include "platform/system/system.h"
#include "services/services_file.h"
#include "system_calls_win32_faults.h"
#include "test_util.h"

using testing_util::Check;
using testing_util::Remove;
using testing_util::Restore;
using testing_util::Update;

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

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
  return Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, o);
}
RunResult Removal(const std::string& path, const RunOptions& o) {
  return Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, o);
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
  return Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{KeptIn(path)}, o);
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
      result = Check(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, PortIfAny(port));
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
