// The POSIX side's own handling of what its system calls answer: every
// call of a whole run answered in turn as a real system may (refused with
// each errno the code handles and some it does not, short, interrupted,
// not supported where a fallback follows), through the side's table of
// system calls.
#include <attr/error_context.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "forms_util.h"
#include "fuzz/memory_file_system.h"
#include "platform/syscalls/system_calls-posix.h"
#include "services/services_file.h"
#include "system_calls_posix_faults.h"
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

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A whole run in a directory of its own, set up afresh for each answer.
struct Scenario {
  const char* what;
  std::function<void(const std::string& dir)> setup;
  std::function<RunResult(const std::string& path, const RunOptions&)> run;
  std::set<std::string> missing;  // calls this system does not have
};

std::string Lines(int count, const std::string& middle) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "svc" + std::to_string(i) + " " + std::to_string(i) + "/tcp\r\n";
    if (i == count / 2) text += middle;
  }
  return text;
}

const std::string kOld = Lines(3000, "kassa 5000/tcp\r\n") + "tail 1/udp\n";

// Where a run keeps the service's lines, and a restore finds them: a folder
// of its own beside the services file, named so that the calls on it are
// told apart.
std::string KeptIn(const std::string& path) { return DirectoryOf(path) + "/keep/Services.kept"; }

using testing_util::KeptEntry;

const Scenario kScenarios[] = {
    {"keep, then update",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services", kOld);
       stdfs::create_directory(dir + "/keep");
     },
     [](const std::string& path, const RunOptions& o) {
       ChangeOptions keeping = o;
       keeping.keep = KeptFile{KeptIn(path)};
       return Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, keeping);
     },
     {}},
    {"restore",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services", kOld);
       stdfs::create_directory(dir + "/keep");
       WriteBytes(dir + "/keep/Services.kept", KeptEntry(kOld));
       stdfs::permissions(dir + "/keep/Services.kept", stdfs::perms::owner_read | stdfs::perms::owner_write);
     },
     [](const std::string& path, const RunOptions& o) {
       return Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{KeptIn(path)}, o);
     },
     {}},
    {"update",
     [](const std::string& dir) { WriteBytes(dir + "/Services", kOld); },
     [](const std::string& path, const RunOptions& o) {
       return Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, o);
     },
     {}},
    {"removal",
     [](const std::string& dir) { WriteBytes(dir + "/Services", kOld); },
     [](const std::string& path, const RunOptions& o) {
       return Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, o);
     },
     {}},
    // What a crash between the renames of Tarnivo.exe's replacement left.
    {"mend, then update",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services.tmp.bak", kOld);
       WriteBytes(dir + "/Services.tmp", "half");
     },
     [](const std::string& path, const RunOptions& o) {
       return Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, o);
     },
     {}},
    // The same on a file system without renameat2's RENAME_NOREPLACE, and
    // without copy_file_range: a second name, and the copy by hand.
    {"mend by link, copy by hand",
     [](const std::string& dir) { WriteBytes(dir + "/Services.tmp.bak", kOld); },
     [](const std::string& path, const RunOptions& o) {
       return Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, o);
     },
     {"renameat2", "copy_file_range"}},
    // A crash after both renames: the backup is removed.
    {"backup left beside",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services", kOld);
       WriteBytes(dir + "/Services.tmp.bak", kOld);
     },
     [](const std::string& path, const RunOptions& o) {
       return Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, o);
     },
     {}},
};

// What stands beside the services file, but the kept lines' own folder.
std::vector<std::string> Beside(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "Services" && name != "keep") names.push_back(name);
  }
  return names;
}

std::string Describe(const Reply& reply, bool lasting) {
  const std::string what = reply.answer == Answer::kShort         ? "short"
                           : reply.answer == Answer::kInterrupted ? "interrupted"
                           : reply.answer == Answer::kNothing     ? "with nothing done"
                                                                  : std::strerror(reply.error);
  return what + (lasting ? ", lasting" : ", once");
}

TEST(SystemCalls, EachCallOfARunAnsweredAsARealSystemMay) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.what);
    testing_util::FakeClock clock;
    ChangeOptions options;
    options.clock = &clock;
    options.buffer_size = 4096;  // reads and writes in many parts

    // The run untouched: its calls, and the bytes of the fast path.
    TempDir clean;
    scenario.setup(clean.path().string());
    Faults recorded;
    recorded.missing = scenario.missing;
    {
      WithStandIns stand_ins(recorded);
      ASSERT_TRUE(scenario.run(clean / "Services", options).ok);
    }
    const std::string expected = ReadBytes(clean / "Services");
    ASSERT_GT(recorded.calls.size(), 20u);
    // The second pass holds the file that the first one left, and finds
    // it so: what fails from there on leaves the first one's result.
    const std::size_t second_pass =
        std::find(recorded.calls.rbegin(), recorded.calls.rend(), "open Services").base() - recorded.calls.begin();
    // A name given or taken is on the disk before the run holds the file
    // under it: a power loss cannot take back what the run went on from.
    // What fails between the two only makes it durable or tidies up: the
    // file stands, and the run goes on from it.
    const std::vector<bool> tidying = testing_util::CheckReplacementOrder(
        recorded.calls, {{"rename", "renameat2", "link"}, "rename Services", "write Services.tmp",
                         "close Services.tmp", "open Services", "fsync directory"});
    // The directory's sync after the replacement: the change stands, and
    // the run says that a power loss may still take it back.
    std::vector<bool> not_durable(recorded.calls.size() + 1, false);
    std::string name_given;
    for (std::size_t at = 1; at <= recorded.calls.size(); ++at) {
      const std::string& call = recorded.calls[at - 1];
      if (NameOf(call) == "rename" || NameOf(call) == "renameat2" || NameOf(call) == "link") name_given = call;
      if (call == "open Services") name_given.clear();
      not_durable[at] = name_given == "rename Services" && (call == "open directory" || call == "fsync directory");
    }
    const std::set<std::string> before = [&] {
      TempDir fresh;
      scenario.setup(fresh.path().string());
      const std::vector<std::string> names = Beside(fresh.path().string());
      return std::set<std::string>(names.begin(), names.end());
    }();

    int runs = 0;
    for (std::size_t at = 1; at <= recorded.calls.size(); ++at) {
      const std::string call = recorded.calls[at - 1];
      for (const Reply& reply : RepliesOf(NameOf(call))) {
        const Outcome table = OutcomeOf(NameOf(call), call.substr(call.rfind(' ') + 1), reply);
        // Each lasting failure once too: the second pass gets past it.
        for (const bool lasting : {table.lasting, false}) {
          Outcome outcome = table;
          // The first pass's result stands, or the name given does.
          if (at >= second_pass || tidying[at]) outcome.kind = Outcome::kSucceeds;
          if (outcome.kind == Outcome::kFails && !lasting) outcome.kind = Outcome::kSucceeds;
          TempDir dir;
          const std::string path = dir / "Services";
          scenario.setup(dir.path().string());
          const int descriptors = OpenDescriptors();
          Faults faults;
          faults.missing = scenario.missing;
          faults.injection = {static_cast<int>(at), reply.answer, reply.error, lasting};
          RunResult result;
          {
            WithStandIns stand_ins(faults);
            result = scenario.run(path, options);
          }
          ++runs;
          // What went otherwise than the table says, in a line per run.
          std::vector<std::string> wrong;
          const auto want = [&](bool held, const std::string& what) {
            if (!held) wrong.push_back(what);
          };
          want(faults.answered, "the run took another way before it");
          want(faults.repeated <= kTriedForEver, "asked again and again");
          want(OpenDescriptors() == descriptors, "a descriptor leaked");
          const bool exists = stdfs::exists(path);
          const std::string now = exists ? ReadBytes(path) : "";
          if (outcome.kind == Outcome::kFails) {
            want(!result.ok, "reported done");
            // The old content, under the name or where the crash left it.
            want((exists ? now : ReadBytes(path + ".tmp.bak")) == kOld, "the old content is gone");
            want(result.error.rfind(dir.path().string(), 0) == 0, "the reason names no file");
            want(result.error.find(outcome.reason) != std::string::npos, "the reason is not \"" + outcome.reason + "\"");
          } else {
            want(result.ok, "failed");
            want(now == expected, "the file holds other bytes than the fast path's");
            // Given again and again, an earlier sync's answer is the
            // replacement's too.
            bool warned = not_durable[at];
            for (std::size_t later = at + 1; lasting && later <= recorded.calls.size(); ++later) {
              warned = warned || (not_durable[later] && recorded.calls[later - 1] == call);
            }
            if (warned) {
              want(result.warning.rfind(dir.path().string(), 0) == 0 &&
                       result.warning.find(std::strerror(reply.error)) != std::string::npos &&
                       result.warning.find("power loss") != std::string::npos,
                   "not told that the change may not last: \"" + result.warning + "\"");
            } else {
              want(result.warning.empty(), "a warning for nothing: " + result.warning);
            }
            // Taken in its stride: no pass failed and began again, so the
            // file the rewrite left was held once more and found so.
            if (lasting == table.lasting && table.kind != Outcome::kFails) {
              // A step asked again in place makes a few calls more (the mend: its
              // lookups of the names and its lock); a pass begun again, dozens.
              want(faults.calls.size() <= recorded.calls.size() + 16, "a pass failed on it");
              const auto last_rename = std::find(faults.calls.rbegin(), faults.calls.rend(), "rename Services");
              want(last_rename == faults.calls.rend() ||
                       std::find(faults.calls.rbegin(), last_rename, "open Services") != last_rename,
                   "the rewrite was done by a pass begun again");
            }
          }
          // Kept lines stand exactly where a change was made that needs
          // them; put back, they go (unless their removal was refused).
          if (scenario.what == std::string("keep, then update")) {
            want(stdfs::exists(KeptIn(path)) == result.ok, result.ok ? "no kept lines" : "kept lines left");
          } else if (scenario.what == std::string("restore") && call != "unlinkat Services.kept" &&
                     call != "fstatat Services.kept") {
            want(stdfs::exists(KeptIn(path)) != result.ok, result.ok ? "kept lines left" : "kept lines gone");
          }
          // Only another run's hold is waited for; the rest is told at once.
          want(clock.sleeps.empty() == (outcome.kind != Outcome::kWaits),
               clock.sleeps.empty() ? "did not wait" : "waited for what is no hold");
          clock.sleeps.clear();
          // A removal the system refused leaves its file; nothing else
          // does, and a failed run only what it found.
          const bool may_stay = NameOf(call) == "unlink" || call == "lstat Services.tmp.bak";
          if (!may_stay && exists) {
            for (const std::string& name : Beside(dir.path().string())) {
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
}

// Whatever a run finds, it leaves no descriptor open: a FIFO planted at
// the path, or the lowest descriptor free, as where a caller closed
// standard input.
TEST(SystemCalls, NoDescriptorStaysOpen) {
  const struct {
    const char* what;
    std::function<void(const std::string& dir)> setup;
    bool stdin_closed;
    const char* reason;  // empty: the run goes through
  } cases[] = {
      {"a FIFO at the path", [](const std::string& dir) { mkfifo((dir + "/Services").c_str(), 0644); }, false,
       "not a regular file"},
      {"a FIFO at the path, standard input closed",
       [](const std::string& dir) { mkfifo((dir + "/Services").c_str(), 0644); }, true, "not a regular file"},
      {"the mend, standard input closed", [](const std::string& dir) { WriteBytes(dir + "/Services.tmp.bak", kOld); },
       true, ""},
      {"the update, standard input closed", [](const std::string& dir) { WriteBytes(dir + "/Services", kOld); },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup(dir.path().string());
    const int saved = dup(0);
    if (c.stdin_closed) close(0);
    const int descriptors = OpenDescriptors();
    const RunResult result =
        Update(ServicesFile(SystemFileSystem(), dir / "Services"), ServiceName{"Kassa"}, Port{"4711"});
    const int after = OpenDescriptors();
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(after, descriptors) << "a descriptor leaked";
    EXPECT_EQ(result.ok, std::string(c.reason).empty()) << result.error;
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  }
}

// A file nobody may write is refused as read-only, as root is told, also
// where the open for writing is refused first (a user other than root).
TEST(SystemCalls, ReadOnlyFileIsToldSoWhereverTheRefusalComesFrom) {
  static int g_refusal;
  const struct {
    bool root;
    bool stdin_closed;  // the look for reading then gets descriptor 0
    int refusal;        // how the open for writing is refused
    const char* reason;
  } cases[] = {{true, false, 0, "read-only"},
               {false, false, EACCES, "read-only"},
               {false, true, EACCES, "read-only"},
               // Another refusal is what it says, read-only file or not.
               {false, false, EIO, "Input/output error"}};
  for (const auto& c : cases) {
    const bool root = c.root;
    g_refusal = c.refusal;
    SCOPED_TRACE(std::string(root ? "root" : "another user") + (c.stdin_closed ? ", standard input closed" : ""));
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, kOld);
    stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read);
    PosixSystemCalls calls = RealSystemCalls();
    if (!root) {
      calls.open = [](const char* p, int f, mode_t m) {
        if ((f & O_ACCMODE) != O_RDONLY && std::string(p).rfind("Services") == std::strlen(p) - 8) {
          errno = g_refusal;
          return -1;
        }
        return RealSystemCalls().open(p, f, m);
      };
    }
    const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
    const int saved = dup(0);
    if (c.stdin_closed) close(0);
    const int descriptors = OpenDescriptors();
    const RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"});
    const int after = OpenDescriptors();
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(after, descriptors) << "a descriptor leaked";
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, path + ": " + c.reason);
    EXPECT_TRUE(ReadBytes(path) == kOld);
  }
}

// A stop that comes the moment the temporary file is created, before the
// run has marked it as its own, still finds it marked: the stopping
// signals wait until it is. The run ends by the signal, the file as it was,
// nothing beside it.
TEST(SystemCalls, AStopJustAsTheTemporaryFileIsCreatedRemovesIt) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, kOld);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PosixSystemCalls calls = RealSystemCalls();
    calls.open = [](const char* p, int f, mode_t m) {
      const int fd = RealSystemCalls().open(p, f, m);
      if ((f & O_CREAT) != 0 && fd >= 0) raise(SIGTERM);
      return fd;
    };
    const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
    Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_TRUE(ReadBytes(path) == kOld);
  EXPECT_EQ(Beside(dir.path().string()), std::vector<std::string>());
}

// Windows' security and attributes are asked for under their NTFS names
// only where the file system may hold them: elsewhere each costs a call
// and finds nothing.
TEST(SystemCalls, NtfsNamesAskedForOnlyOnNtfs) {
  TempDir dir;
  WriteBytes(dir / "Services", kOld);
  struct statfs st;
  ASSERT_EQ(statfs(dir.path().c_str(), &st), 0);
  ASSERT_NE(st.f_type, 0x5346544e);  // the tests' own directory is no NTFS volume
  Faults faults;
  RunResult result;
  {
    WithStandIns stand_ins(faults);
    result = Update(ServicesFile(SystemFileSystem(), dir / "Services"), ServiceName{"Kassa"}, Port{"4711"});
  }
  ASSERT_TRUE(result.ok) << result.error;
  for (const std::string& name : faults.attributes_asked) {
    EXPECT_NE(name.rfind("system.ntfs", 0), 0u) << name;
  }
}

// The check opens to read and reads, whatever it finds: no call that
// writes, creates, names, removes, syncs or locks anything.
TEST(SystemCalls, TheCheckOnlyOpensReadsAndCloses) {
  const std::set<std::string> looking = {"open", "fstat", "pread", "close"};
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
    for (const int flags : faults.open_flags) {
      EXPECT_EQ(flags & (O_ACCMODE | O_CREAT | O_TRUNC), O_RDONLY) << "opened to change: " << flags;
    }
  });
}

// Nothing goes around the seam: a run on another file system (one held in
// memory) makes no system call of its own, mend and names included.
TEST(SystemCalls, ARunOnAnotherFileSystemMakesNone) {
  MemoryFileSystem memory(7);
  const std::string path = "/nowhere/etc/Services";
  memory.files[path + ".tmp.bak"] = kOld;  // a replacement cut short, to mend
  Faults faults;
  RunResult update, removal;
  CheckResult check;
  {
    WithStandIns stand_ins(faults);
    update = Update(ServicesFile(memory, path), ServiceName{"Kassa"}, Port{"4711"});
    check = Check(ServicesFile(memory, path), ServiceName{"Kassa"}, Port{"4711"});
    removal = Remove(ServicesFile(memory, path), ServiceName{"Kassa"});
  }
  EXPECT_TRUE(update.ok) << update.error;
  EXPECT_EQ(check.answer, CheckResult::kInPlace) << check.error;
  EXPECT_TRUE(removal.ok) << removal.error;
  EXPECT_EQ(memory.files.count(path), 1u);
  EXPECT_TRUE(faults.calls.empty()) << faults.calls.front();
}

// Once its file has taken the services file's place, a run leaves alone
// whatever another run puts under the temporary name.
TEST(SystemCalls, AfterTheReplacementAnotherRunsTemporaryFileStays) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, kOld);
  Faults faults;
  faults.after = [&](const std::string& call) {
    if (call == "rename") WriteBytes(path + ".tmp", "another run's");
  };
  RunResult result;
  {
    WithStandIns stand_ins(faults);
    result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"});
  }
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(ReadBytes(path + ".tmp"), "another run's");
}

// An NTFS volume's attributes, as a driver gives them under names it does
// not list: a value the new file cannot take fails the run, the old file
// as it was; the read-only flag is refused before anything is written.
TEST(SystemCalls, WindowsAttributesTheNewFileCannotTakeFailTheRun) {
  static std::uint32_t attributes;
  static int set_error;
  const struct {
    std::uint32_t attributes;
    int set_error;
    const char* reason;  // empty: the run goes through
  } cases[] = {
      {0x26, 0, ""},
      {0x26, ENOTSUP, "cannot keep system.ntfs_attrib: Operation not supported"},
      {0x26, EIO, "cannot keep system.ntfs_attrib: Input/output error"},
      {0x21, 0, "read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    attributes = c.attributes;
    set_error = c.set_error;
    TempDir dir;
    const std::string path = dir / "Services";
    WriteBytes(path, kOld);
    // The kernel's ntfs3 driver: attributes in the machine's byte order.
    PosixSystemCalls calls = RealSystemCalls();
    calls.fstatfs = [](int fd, struct statfs* st) {
      const int result = RealSystemCalls().fstatfs(fd, st);
      st->f_type = 0x5346544e;  // NTFS_SB_MAGIC
      return result;
    };
    calls.fgetxattr = [](int fd, const char* n, void* v, std::size_t s) -> ssize_t {
      if (std::string(n) != "system.ntfs_attrib") return RealSystemCalls().fgetxattr(fd, n, v, s);
      std::memcpy(v, &attributes, sizeof attributes);
      return sizeof attributes;
    };
    calls.fsetxattr = [](int fd, const char* n, const void* v, std::size_t s, int f) {
      if (std::string(n) != "system.ntfs_attrib") return RealSystemCalls().fsetxattr(fd, n, v, s, f);
      errno = set_error;
      return set_error == 0 ? 0 : -1;
    };
    const testing_util::StandInCalls stand_ins(SystemCalls(), RealSystemCalls(), calls);
    const RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"});

    EXPECT_EQ(result.ok, std::string(c.reason).empty()) << result.error;
    if (!result.ok) {
      EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
      EXPECT_EQ(ReadBytes(path), kOld);
    }
    EXPECT_EQ(Beside(dir.path().string()), std::vector<std::string>());
  }
}

}  // namespace
