// The POSIX side's own handling of what its system calls answer: every
// call of a whole run answered in turn as a real system may (refused with
// each errno the code handles and some it does not, short, interrupted,
// not supported where a fallback follows), through the side's table of
// system calls.
#include "platform/system_calls-posix.h"

#include <gtest/gtest.h>

#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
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

enum class Answer { kError, kShort, kInterrupted, kNothing };

// How call number `at` of a run is answered instead of made; 0: none is.
struct Injection {
  int at = 0;
  Answer answer = Answer::kError;
  int error = 0;
};

// What the stand-ins share for one run.
struct Faults {
  Injection injection;
  std::vector<std::string> calls;
  bool answered = false;
  // Calls that this system does not have at all: refused every time.
  std::set<std::string> missing;
  bool refusing_missing = false;
  // Runs after a call made for real, with its name.
  std::function<void(const std::string&)> after;
  // The flags of each open, in order.
  std::vector<int> open_flags;
};
Faults* g_faults = nullptr;

const PosixSystemCalls& Real() { return RealSystemCalls(); }

// Counts the call; true where it is the one to answer instead.
bool Hit(const char* name) {
  g_faults->refusing_missing = g_faults->missing.count(name) != 0;
  if (g_faults->refusing_missing) return true;
  g_faults->calls.push_back(name);
  if (static_cast<int>(g_faults->calls.size()) != g_faults->injection.at) return false;
  g_faults->answered = true;
  return true;
}
bool Short() { return !g_faults->refusing_missing && g_faults->injection.answer == Answer::kShort; }
bool Nothing() { return !g_faults->refusing_missing && g_faults->injection.answer == Answer::kNothing; }
bool Refusing(int error) {
  return !g_faults->refusing_missing && g_faults->injection.answer == Answer::kError && g_faults->injection.error == error;
}
template <typename Result>
Result Refuse() {
  if (g_faults->refusing_missing) {
    errno = ENOSYS;
  } else {
    errno = g_faults->injection.answer == Answer::kInterrupted ? EINTR : g_faults->injection.error;
  }
  return static_cast<Result>(-1);
}
template <typename Result>
Result Made(const char* name, Result result) {
  if (g_faults->after) g_faults->after(name);
  return result;
}

// A short answer does part of the work: half, and at least a byte.
std::size_t Part(std::size_t size) { return size > 1 ? size / 2 : size; }

PosixSystemCalls StandIns() {
  PosixSystemCalls calls = {};
  calls.open = [](const char* p, int f, mode_t m) {
    g_faults->open_flags.push_back(f);
    return Hit("open") ? Refuse<int>() : Made("open", Real().open(p, f, m));
  };
  // Linux lets go of the descriptor whatever close answers.
  calls.close = [](int fd) {
    const bool hit = Hit("close");
    const int result = Real().close(fd);
    return hit ? Refuse<int>() : result;
  };
  calls.fstat = [](int fd, struct stat* st) { return Hit("fstat") ? Refuse<int>() : Real().fstat(fd, st); };
  calls.stat = [](const char* p, struct stat* st) { return Hit("stat") ? Refuse<int>() : Real().stat(p, st); };
  calls.lstat = [](const char* p, struct stat* st) { return Hit("lstat") ? Refuse<int>() : Real().lstat(p, st); };
  calls.fcntl_lock = [](int fd, int c, struct flock* l) {
    return Hit("fcntl lock") ? Refuse<int>() : Real().fcntl_lock(fd, c, l);
  };
  calls.fcntl_flags = [](int fd, int c, int f) {
    return Hit("fcntl flags") ? Refuse<int>() : Real().fcntl_flags(fd, c, f);
  };
  calls.pread = [](int fd, void* d, std::size_t n, off_t o) {
    if (!Hit("pread")) return Real().pread(fd, d, n, o);
    return Short() ? Real().pread(fd, d, Part(n), o) : Refuse<ssize_t>();
  };
  calls.write = [](int fd, const void* d, std::size_t n) {
    if (!Hit("write")) return Real().write(fd, d, n);
    if (Nothing()) return ssize_t{0};
    return Short() ? Real().write(fd, d, Part(n)) : Refuse<ssize_t>();
  };
  calls.copy_file_range = [](int i, off_t* io, int o, off_t* oo, std::size_t n, unsigned f) {
    if (!Hit("copy_file_range")) return Real().copy_file_range(i, io, o, oo, n, f);
    if (Nothing()) return ssize_t{0};  // the file ended sooner than it was
    return Short() ? Real().copy_file_range(i, io, o, oo, Part(n), f) : Refuse<ssize_t>();
  };
  calls.fsync = [](int fd) { return Hit("fsync") ? Refuse<int>() : Real().fsync(fd); };
  calls.unlink = [](const char* p) { return Hit("unlink") ? Refuse<int>() : Real().unlink(p); };
  calls.rename = [](const char* a, const char* b) {
    return Hit("rename") ? Refuse<int>() : Made("rename", Real().rename(a, b));
  };
  // "Already there" as it comes about: another run put the file back first.
  calls.renameat2 = [](int ad, const char* a, int bd, const char* b, unsigned f) {
    if (!Hit("renameat2")) return Real().renameat2(ad, a, bd, b, f);
    if (Refusing(EEXIST)) Real().link(a, b);
    return Refuse<int>();
  };
  calls.link = [](const char* a, const char* b) {
    if (!Hit("link")) return Real().link(a, b);
    if (Refusing(EEXIST)) Real().link(a, b);
    return Refuse<int>();
  };
  calls.fchown = [](int fd, uid_t u, gid_t g) { return Hit("fchown") ? Refuse<int>() : Real().fchown(fd, u, g); };
  calls.fchmod = [](int fd, mode_t m) { return Hit("fchmod") ? Refuse<int>() : Real().fchmod(fd, m); };
  calls.fstatfs = [](int fd, struct statfs* st) { return Hit("fstatfs") ? Refuse<int>() : Real().fstatfs(fd, st); };
  calls.acl_extended_fd = [](int fd) { return Hit("acl_extended_fd") ? Refuse<int>() : Real().acl_extended_fd(fd); };
  calls.fgetxattr = [](int fd, const char* n, void* v, std::size_t s) {
    return Hit("fgetxattr") ? Refuse<ssize_t>() : Real().fgetxattr(fd, n, v, s);
  };
  calls.fsetxattr = [](int fd, const char* n, const void* v, std::size_t s, int f) {
    return Hit("fsetxattr") ? Refuse<int>() : Real().fsetxattr(fd, n, v, s, f);
  };
  calls.perm_copy_fd = [](const char* fp, int f, const char* tp, int t, error_context* c) {
    return Hit("perm_copy_fd") ? Refuse<int>() : Real().perm_copy_fd(fp, f, tp, t, c);
  };
  calls.attr_copy_fd = [](const char* fp, int f, const char* tp, int t, int (*check)(const char*, error_context*),
                          error_context* c) {
    return Hit("attr_copy_fd") ? Refuse<int>() : Real().attr_copy_fd(fp, f, tp, t, check, c);
  };
  return calls;
}

// The stand-ins in the table for as long as it lives.
class WithStandIns {
 public:
  explicit WithStandIns(Faults& faults) {
    g_faults = &faults;
    SystemCalls() = StandIns();
  }
  ~WithStandIns() {
    SystemCalls() = RealSystemCalls();
    g_faults = nullptr;
  }
};

struct Reply {
  Answer answer;
  int error;
};

// What each call may answer: the errnos the code tells apart, others it
// must report, and the short and interrupted answers where a call has them.
std::vector<Reply> RepliesOf(const std::string& call) {
  const auto errors = [](std::initializer_list<int> list) {
    std::vector<Reply> replies;
    for (const int e : list) replies.push_back({Answer::kError, e});
    return replies;
  };
  std::vector<Reply> replies;
  if (call == "open") replies = errors({EACCES, ENOENT, EMFILE, EIO});
  else if (call == "close") replies = errors({EIO});
  else if (call == "fstat" || call == "fsync" || call == "fcntl flags") replies = errors({EIO});
  else if (call == "stat") replies = errors({ENOENT, EIO});
  else if (call == "lstat") replies = errors({EACCES, EIO});
  else if (call == "fcntl lock") replies = errors({EAGAIN, EACCES, ENOLCK, EINVAL});
  else if (call == "pread") replies = errors({EIO});
  else if (call == "write") replies = errors({EIO, ENOSPC, EFBIG});
  else if (call == "copy_file_range") replies = errors({EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EIO, ENOSPC, EFBIG});
  else if (call == "unlink") replies = errors({EIO, EBUSY, ENOENT});
  else if (call == "rename") replies = errors({EIO, EXDEV, EACCES});
  else if (call == "renameat2") replies = errors({EINVAL, ENOSYS, EEXIST, EIO});
  else if (call == "link") replies = errors({EEXIST, EIO, EPERM});
  else if (call == "fchown") replies = errors({EPERM, EIO});
  else if (call == "fchmod") replies = errors({EPERM, EIO});
  else if (call == "fstatfs") replies = errors({ENOSYS, EIO});
  else if (call == "acl_extended_fd") replies = errors({ENOTSUP, EIO});
  else if (call == "fgetxattr") replies = errors({ENODATA, EOPNOTSUPP, EIO});
  else if (call == "fsetxattr") replies = errors({ENOTSUP, EIO});
  else if (call == "perm_copy_fd" || call == "attr_copy_fd") replies = errors({ENOTSUP, EIO});
  if (call == "pread" || call == "write" || call == "copy_file_range") replies.push_back({Answer::kShort, 0});
  if (call == "write" || call == "copy_file_range") replies.push_back({Answer::kNothing, 0});
  if (call == "pread" || call == "write" || call == "copy_file_range" || call == "close") {
    replies.push_back({Answer::kInterrupted, 0});
  }
  return replies;
}

// Answers that the code must take in its stride: the run goes through,
// with the bytes of the fast path.
bool Harmless(const std::string& call, const Reply& reply) {
  if (reply.answer == Answer::kNothing) return false;
  if (reply.answer != Answer::kError) return call != "close";
  if (call == "copy_file_range") {
    return reply.error == EXDEV || reply.error == EINVAL || reply.error == ENOSYS || reply.error == EOPNOTSUPP;
  }
  if (call == "renameat2") return reply.error == EINVAL || reply.error == ENOSYS || reply.error == EEXIST;
  if (call == "link") return reply.error == EEXIST;
  if (call == "fchown") return reply.error == EPERM;
  // Cannot tell: asked as if the answer were yes.
  if (call == "fstatfs" || call == "acl_extended_fd") return true;
  if (call == "fgetxattr") return reply.error == ENODATA || reply.error == EOPNOTSUPP;
  if (call == "fcntl lock") return reply.error == EAGAIN || reply.error == EACCES;  // held: waited out
  return false;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A whole run in a directory of its own, set up afresh for each answer.
struct Scenario {
  const char* what;
  std::function<void(const std::string& dir)> setup;
  std::function<UpdateResult(const std::string& path, const UpdateOptions&)> run;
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

const Scenario kScenarios[] = {
    {"update", [](const std::string& dir) { WriteBytes(dir + "/Services", kOld); },
     [](const std::string& path, const UpdateOptions& o) { return UpdateServicesFileAt(SystemFileSystem(), path, "Kassa", "4711", o); },
     {}},
    {"removal", [](const std::string& dir) { WriteBytes(dir + "/Services", kOld); },
     [](const std::string& path, const UpdateOptions& o) { return RemoveServiceAt(SystemFileSystem(), path, "Kassa", o); },
     {}},
    // What a crash between the renames of Tarnivo.exe's replacement left.
    {"mend, then update",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services.tmp.bak", kOld);
       WriteBytes(dir + "/Services.tmp", "half");
     },
     [](const std::string& path, const UpdateOptions& o) { return UpdateServicesFileAt(SystemFileSystem(), path, "Kassa", "4711", o); },
     {}},
    // The same on a file system without renameat2's RENAME_NOREPLACE, and
    // without copy_file_range: a second name, and the copy by hand.
    {"mend by link, copy by hand",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services.tmp.bak", kOld);
     },
     [](const std::string& path, const UpdateOptions& o) { return UpdateServicesFileAt(SystemFileSystem(), path, "Kassa", "4711", o); },
     {"renameat2", "copy_file_range"}},
    // A crash after both renames: the backup is removed.
    {"backup left beside",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services", kOld);
       WriteBytes(dir + "/Services.tmp.bak", kOld);
     },
     [](const std::string& path, const UpdateOptions& o) { return RemoveServiceAt(SystemFileSystem(), path, "Kassa", o); },
     {}},
};

std::vector<std::string> Beside(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "Services") names.push_back(name);
  }
  return names;
}

TEST(SystemCalls, EachCallOfARunAnsweredAsARealSystemMay) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.what);
    testing_util::FakeClock clock;
    UpdateOptions options;
    options.clock = &clock;
    options.buffer_size = 4096;  // reads and writes in many parts

    // The run untouched: its calls, and the bytes of the fast path.
    TempDir clean;
    scenario.setup(clean.path().string());
    Faults recorded;
    recorded.missing = scenario.missing;
    std::string expected;
    {
      WithStandIns stand_ins(recorded);
      ASSERT_TRUE(scenario.run(clean / "Services", options).ok);
    }
    expected = ReadBytes(clean / "Services");
    ASSERT_GT(recorded.calls.size(), 20u);

    int runs = 0;
    for (std::size_t at = 1; at <= recorded.calls.size(); ++at) {
      const std::string call = recorded.calls[at - 1];
      for (const Reply& reply : RepliesOf(call)) {
        SCOPED_TRACE("call " + std::to_string(at) + ", " + call + " answered " +
                     (reply.answer == Answer::kShort         ? std::string("short")
                      : reply.answer == Answer::kInterrupted ? std::string("interrupted")
                      : reply.answer == Answer::kNothing     ? std::string("with nothing done")
                                                             : std::strerror(reply.error)));
        TempDir dir;
        const std::string path = dir / "Services";
        scenario.setup(dir.path().string());
        const int descriptors = OpenDescriptors();
        Faults faults;
        faults.missing = scenario.missing;
        faults.injection = {static_cast<int>(at), reply.answer, reply.error};
        UpdateResult result;
        {
          WithStandIns stand_ins(faults);
          result = scenario.run(path, options);
        }
        ++runs;
        if (!faults.answered) continue;  // the run took another way before it
        EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor leaked";
        const bool exists = stdfs::exists(path);
        const std::string now = exists ? ReadBytes(path) : "";
        if (result.ok) {
          EXPECT_EQ(now, expected) << "reported done, but the file holds other bytes";
        } else {
          // The old content, under the name or where the crash left it.
          EXPECT_EQ(exists ? now : ReadBytes(path + ".tmp.bak"), kOld) << "reported failed: " << result.error;
          EXPECT_EQ(result.error.rfind(dir.path().string(), 0), 0u) << "the reason names no file: " << result.error;
        }
        // Only another run's hold is waited for (its opening tried again);
        // the rest is told at once.
        const bool held = call == "fcntl lock" && (reply.error == EAGAIN || reply.error == EACCES);
        if (Harmless(call, reply)) {
          // Taken in its stride: no pass failed and began again.
          EXPECT_TRUE(result.ok) << result.error;
          if (!held) {
            EXPECT_LE(faults.calls.size(), recorded.calls.size() + 8) << "a pass failed on it";
          }
        }
        if (!held) {
          EXPECT_TRUE(clock.sleeps.empty()) << "waited for what is no hold";
        }
        clock.sleeps.clear();
        // A removal the system refused leaves its file; nothing else does.
        if (call != "unlink" && exists) {
          EXPECT_EQ(Beside(dir.path().string()), std::vector<std::string>()) << result.error;
        }
      }
    }
    std::printf("%s: %zu calls, %d runs with one answered otherwise\n", scenario.what, recorded.calls.size(), runs);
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
      result = CheckAt(SystemFileSystem(), path, "Kassa", port);
    }
    EXPECT_NE(result.answer, CheckResult::kCannotTell) << result.error;
    EXPECT_FALSE(faults.calls.empty());
    for (const std::string& call : faults.calls) EXPECT_EQ(looking.count(call), 1u) << call;
    for (const int flags : faults.open_flags) {
      EXPECT_EQ(flags & (O_ACCMODE | O_CREAT | O_TRUNC), O_RDONLY) << "opened to change: " << flags;
    }
  });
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
  UpdateResult result;
  {
    WithStandIns stand_ins(faults);
    result = UpdateServicesFileAt(SystemFileSystem(), path, "Kassa", "4711");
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
    SystemCalls() = calls;
    const UpdateResult result = UpdateServicesFileAt(SystemFileSystem(), path, "Kassa", "4711");
    SystemCalls() = RealSystemCalls();

    EXPECT_EQ(result.ok, std::string(c.reason).empty()) << result.error;
    if (!result.ok) {
      EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
      EXPECT_EQ(ReadBytes(path), kOld);
    }
    EXPECT_EQ(Beside(dir.path().string()), std::vector<std::string>());
  }
}

}  // namespace
