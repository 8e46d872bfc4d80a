// The POSIX side's own handling of what its system calls answer: every
// call of a whole run answered in turn as a real system may (refused with
// each errno the code handles and some it does not, short, interrupted,
// not supported where a fallback follows), through the side's table of
// system calls.
#include "platform/syscalls/system_calls-posix.h"

#include <gtest/gtest.h>

#include <attr/error_context.h>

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

#include "fuzz/memory_file_system.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

enum class Answer { kError, kShort, kInterrupted, kNothing };

// How call number `at` of a run is answered instead of made; 0: none is.
// A lasting answer is given again by every later call of the same name on
// the same file, as a failing disk or a file system that lacks a feature
// gives it; a passing one only once.
struct Injection {
  int at = 0;
  Answer answer = Answer::kError;
  int error = 0;
  bool lasting = false;
};

// What the stand-ins share for one run.
struct Faults {
  Injection injection;
  // Each call as its name and the file it works on ("directory" for the
  // services file's directory).
  std::vector<std::string> calls;
  bool answered = false;
  std::string answered_call;
  int repeated = 0;  // how often a lasting answer was given again
  // Calls that this system does not have at all: refused every time.
  std::set<std::string> missing;
  bool refusing_missing = false;
  // Runs after a call made for real, with its name.
  std::function<void(const std::string&)> after;
  // The flags of each open, in order; the names of the attributes asked for.
  std::vector<int> open_flags;
  std::vector<std::string> attributes_asked;
};
Faults* g_faults = nullptr;


// The file a call works on, by its name: the services file and the names
// beside it start so; anything else here is their directory.
std::string FileNamed(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.rfind("Services", 0) == 0 ? name : "directory";
}
std::string FileOf(int fd) {
  char link[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  if (n <= 0) return "?";
  std::string path(link, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return FileNamed(path);
}

std::string NameOf(const std::string& call) { return call.substr(0, call.rfind(' ')); }

constexpr int kTriedForEver = 1000;

// Counts the call; true where it is the one to answer instead.
bool Hit(const char* name, const std::string& file) {
  g_faults->refusing_missing = g_faults->missing.count(name) != 0;
  if (g_faults->refusing_missing) return true;
  const std::string call = std::string(name) + " " + file;
  g_faults->calls.push_back(call);
  if (g_faults->answered) {
    if (!g_faults->injection.lasting || call != g_faults->answered_call) return false;
    // A run that asks for ever: made to get through, to be told of.
    return ++g_faults->repeated <= kTriedForEver;
  }
  if (static_cast<int>(g_faults->calls.size()) != g_faults->injection.at) return false;
  g_faults->answered = true;
  g_faults->answered_call = call;
  return true;
}
bool HitPath(const char* name, const char* path) { return Hit(name, FileNamed(path)); }
bool HitFd(const char* name, int fd) { return Hit(name, FileOf(fd)); }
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
    return HitPath("open", p) ? Refuse<int>() : Made("open", RealSystemCalls().open(p, f, m));
  };
  // A kept file's folder, walked to part by part: the name relative to it.
  calls.openat = [](int d, const char* p, int f, mode_t m) {
    g_faults->open_flags.push_back(f);
    return HitPath("openat", p) ? Refuse<int>() : Made("openat", RealSystemCalls().openat(d, p, f, m));
  };
  calls.fstatat = [](int d, const char* p, struct stat* st, int f) {
    return HitPath("fstatat", p) ? Refuse<int>() : RealSystemCalls().fstatat(d, p, st, f);
  };
  calls.unlinkat = [](int d, const char* p, int f) {
    return HitPath("unlinkat", p) ? Refuse<int>() : Made("unlinkat", RealSystemCalls().unlinkat(d, p, f));
  };
  // Linux lets go of the descriptor whatever close answers.
  calls.close = [](int fd) {
    const bool hit = HitFd("close", fd);
    const int result = RealSystemCalls().close(fd);
    return hit ? Refuse<int>() : result;
  };
  calls.fstat = [](int fd, struct stat* st) { return HitFd("fstat", fd) ? Refuse<int>() : RealSystemCalls().fstat(fd, st); };
  calls.stat = [](const char* p, struct stat* st) { return HitPath("stat", p) ? Refuse<int>() : RealSystemCalls().stat(p, st); };
  calls.lstat = [](const char* p, struct stat* st) { return HitPath("lstat", p) ? Refuse<int>() : RealSystemCalls().lstat(p, st); };
  calls.faccessat = [](int d, const char* p, int m, int f) {
    return HitPath("faccessat", p) ? Refuse<int>() : RealSystemCalls().faccessat(d, p, m, f);
  };
  calls.opendir = [](const char* p) {
    if (!HitPath("opendir", p)) return RealSystemCalls().opendir(p);
    Refuse<int>();
    return static_cast<DIR*>(nullptr);
  };
  // What a listing gives back is the directory's; a refusal ends it.
  calls.readdir = [](DIR* d) {
    if (!Hit("readdir", "directory")) return RealSystemCalls().readdir(d);
    Refuse<int>();
    return static_cast<dirent*>(nullptr);
  };
  calls.closedir = [](DIR* d) {
    const bool hit = Hit("closedir", "directory");
    const int result = RealSystemCalls().closedir(d);
    return hit ? Refuse<int>() : result;
  };
  calls.fcntl_lock = [](int fd, int c, struct flock* l) {
    return HitFd("fcntl lock", fd) ? Refuse<int>() : RealSystemCalls().fcntl_lock(fd, c, l);
  };
  calls.fcntl_flags = [](int fd, int c, int f) {
    return HitFd("fcntl flags", fd) ? Refuse<int>() : RealSystemCalls().fcntl_flags(fd, c, f);
  };
  calls.pread = [](int fd, void* d, std::size_t n, off_t o) {
    if (!HitFd("pread", fd)) return RealSystemCalls().pread(fd, d, n, o);
    return Short() ? RealSystemCalls().pread(fd, d, Part(n), o) : Refuse<ssize_t>();
  };
  calls.write = [](int fd, const void* d, std::size_t n) {
    if (!HitFd("write", fd)) return RealSystemCalls().write(fd, d, n);
    if (Nothing()) return ssize_t{0};
    return Short() ? RealSystemCalls().write(fd, d, Part(n)) : Refuse<ssize_t>();
  };
  calls.copy_file_range = [](int i, off_t* io, int o, off_t* oo, std::size_t n, unsigned f) {
    if (!HitFd("copy_file_range", o)) return RealSystemCalls().copy_file_range(i, io, o, oo, n, f);
    if (Nothing()) return ssize_t{0};  // the file ended sooner than it was
    return Short() ? RealSystemCalls().copy_file_range(i, io, o, oo, Part(n), f) : Refuse<ssize_t>();
  };
  calls.fsync = [](int fd) { return HitFd("fsync", fd) ? Refuse<int>() : RealSystemCalls().fsync(fd); };
  calls.unlink = [](const char* p) { return HitPath("unlink", p) ? Refuse<int>() : RealSystemCalls().unlink(p); };
  calls.rename = [](const char* a, const char* b) {
    return HitPath("rename", b) ? Refuse<int>() : Made("rename", RealSystemCalls().rename(a, b));
  };
  // "Already there" as it comes about: another run put the file back first.
  calls.renameat2 = [](int ad, const char* a, int bd, const char* b, unsigned f) {
    if (!HitPath("renameat2", b)) return RealSystemCalls().renameat2(ad, a, bd, b, f);
    if (Refusing(EEXIST)) RealSystemCalls().link(a, b);
    return Refuse<int>();
  };
  calls.link = [](const char* a, const char* b) {
    if (!HitPath("link", b)) return RealSystemCalls().link(a, b);
    if (Refusing(EEXIST)) RealSystemCalls().link(a, b);
    return Refuse<int>();
  };
  calls.fchown = [](int fd, uid_t u, gid_t g) { return HitFd("fchown", fd) ? Refuse<int>() : RealSystemCalls().fchown(fd, u, g); };
  // Always succeeds: nothing to answer otherwise.
  calls.geteuid = RealSystemCalls().geteuid;
  calls.fchmod = [](int fd, mode_t m) { return HitFd("fchmod", fd) ? Refuse<int>() : RealSystemCalls().fchmod(fd, m); };
  calls.fstatfs = [](int fd, struct statfs* st) { return HitFd("fstatfs", fd) ? Refuse<int>() : RealSystemCalls().fstatfs(fd, st); };
  calls.acl_extended_fd = [](int fd) { return HitFd("acl_extended_fd", fd) ? Refuse<int>() : RealSystemCalls().acl_extended_fd(fd); };
  calls.fgetxattr = [](int fd, const char* n, void* v, std::size_t s) {
    g_faults->attributes_asked.push_back(n);
    return HitFd("fgetxattr", fd) ? Refuse<ssize_t>() : RealSystemCalls().fgetxattr(fd, n, v, s);
  };
  calls.fsetxattr = [](int fd, const char* n, const void* v, std::size_t s, int f) {
    return HitFd("fsetxattr", fd) ? Refuse<int>() : RealSystemCalls().fsetxattr(fd, n, v, s, f);
  };
  // Refused as libacl and libattr refuse: what failed told through the
  // context, with errno set.
  calls.perm_copy_fd = [](const char* fp, int f, const char* tp, int t, error_context* c) {
    if (!HitFd("perm_copy_fd", t)) return RealSystemCalls().perm_copy_fd(fp, f, tp, t, c);
    const int result = Refuse<int>();
    c->error(c, "setting permissions for %s", c->quote(c, tp));
    return result;
  };
  calls.attr_copy_fd = [](const char* fp, int f, const char* tp, int t, int (*check)(const char*, error_context*),
                          error_context* c) {
    if (!HitFd("attr_copy_fd", t)) return RealSystemCalls().attr_copy_fd(fp, f, tp, t, check, c);
    const int result = Refuse<int>();
    c->error(c, "setting attribute %s for %s", "user.x", c->quote(c, tp));
    return result;
  };
  return calls;
}

// The stand-ins in the table for as long as it lives.
struct WithStandIns : testing_util::StandInsAnswering<PosixSystemCalls, Faults> {
  explicit WithStandIns(Faults& faults)
      : StandInsAnswering(SystemCalls(), RealSystemCalls(), StandIns(), g_faults, faults) {}
};

struct Reply {
  Answer answer;
  int error;
};

// What each call may answer: the errnos the code tells apart, others it
// must report, and the short and interrupted answers where a call has them.
std::vector<Reply> RepliesOf(const std::string& call) {
  static const std::map<std::string, std::vector<int>> kErrors = {
      {"open", {EACCES, ENOENT, EMFILE, EIO}},
      {"close", {EIO}},
      {"fstat", {EIO}},
      {"fsync", {EIO}},
      {"fcntl flags", {EIO}},
      {"stat", {ENOENT, EIO}},
      {"lstat", {EACCES, EIO}},
      {"faccessat", {EACCES, EIO}},
      {"opendir", {EACCES, EIO}},
      {"readdir", {EACCES, EIO}},
      {"closedir", {EIO}},
      {"fcntl lock", {EAGAIN, EACCES, ENOLCK, EINVAL}},
      {"pread", {EIO}},
      {"write", {EIO, ENOSPC, EFBIG}},
      {"copy_file_range", {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EIO, ENOSPC, EFBIG}},
      {"unlink", {EIO, EBUSY, ENOENT}},
      {"rename", {EIO, EXDEV, EACCES}},
      {"renameat2", {EINVAL, ENOSYS, EEXIST, EIO}},
      {"link", {EEXIST, EIO, EPERM}},
      {"fchown", {EPERM, EIO}},
      {"fchmod", {EPERM, EIO}},
      {"fstatfs", {ENOSYS, EIO}},
      {"acl_extended_fd", {ENOTSUP, EIO}},
      {"fgetxattr", {ENODATA, EOPNOTSUPP, EIO}},
      {"fsetxattr", {ENOTSUP, EIO}},
      {"perm_copy_fd", {ENOTSUP, EIO}},
      {"attr_copy_fd", {ENOTSUP, EIO}},
  };
  // The calls that may also do part of the work, none of it, or be
  // interrupted.
  static const std::map<std::string, std::vector<Answer>> kOthers = {
      {"pread", {Answer::kShort, Answer::kInterrupted}},
      {"write", {Answer::kShort, Answer::kNothing, Answer::kInterrupted}},
      {"copy_file_range", {Answer::kShort, Answer::kNothing, Answer::kInterrupted}},
      {"close", {Answer::kInterrupted}},
  };
  std::vector<Reply> replies;
  if (const auto errors = kErrors.find(call); errors != kErrors.end()) {
    for (const int e : errors->second) replies.push_back({Answer::kError, e});
  }
  if (const auto others = kOthers.find(call); others != kOthers.end()) {
    for (const Answer answer : others->second) replies.push_back({answer, 0});
  }
  return replies;
}

// What a run must make of an answer. It gets past what passes (an
// interruption, a short count, another run's hold, which it waits out)
// and what only says how to go on (no such feature here: the fallback; a
// name that another run put in place: that file), with the bytes of the
// fast path. What it cannot get past fails it, with the answer's error as
// the reason; given only once, the second pass gets past it.
struct Outcome {
  enum Kind { kSucceeds, kWaits, kFails } kind;
  bool lasting;        // how the answer is given: again and again, or once
  std::string reason;  // what the failure says
};

Outcome OutcomeOf(const std::string& call, const std::string& file, const Reply& reply) {
  const auto is = [&](std::initializer_list<int> errors) {
    for (const int e : errors) if (reply.error == e) return true;
    return false;
  };
  const Outcome falls_back = {Outcome::kSucceeds, true, ""};
  if (reply.answer == Answer::kShort || reply.answer == Answer::kInterrupted) return {Outcome::kSucceeds, false, ""};
  if (reply.answer == Answer::kNothing) {
    return {Outcome::kFails, true, call == "write" ? std::strerror(EIO) : "shorter than it was"};
  }
  if (call == "fcntl lock" && is({EAGAIN, EACCES})) return {Outcome::kWaits, false, ""};
  if (call == "copy_file_range" && is({EXDEV, EINVAL, ENOSYS, EOPNOTSUPP})) return falls_back;
  if (call == "renameat2" && is({EINVAL, ENOSYS})) return falls_back;
  // Made true first: another run put the old file back meanwhile.
  if ((call == "renameat2" || call == "link") && is({EEXIST})) return {Outcome::kSucceeds, false, ""};
  if (call == "fchown" && is({EPERM})) return falls_back;  // not root: the owner stays the runner
  if (call == "fgetxattr" && is({ENODATA, EOPNOTSUPP})) return falls_back;
  // Cannot tell: asked as if the answer were yes.
  if (call == "fstatfs" || call == "acl_extended_fd") return falls_back;
  // A name not found as the directory spells it is asked for as spelt,
  // which the open or the creation that follows answers.
  if (call == "faccessat" || call == "opendir" || call == "readdir" || call == "closedir") return falls_back;
  // Whether a backup stands, and its removal, only tidy up: what cannot be
  // removed now stays for the next run.
  if ((call == "lstat" || call == "unlink") && file == "Services.tmp.bak") return falls_back;
  // A directory's sync is told by its fsync; its close has nothing to lose.
  if (call == "close" && file == "directory") return falls_back;
  // Kept lines put back are removed as they go: what cannot be removed
  // stays, the services file restored either way.
  if (call == "unlink" && file == "Services.kept") return falls_back;
  // What failed, as the library said it, and why.
  if (call == "perm_copy_fd") return {Outcome::kFails, true, std::string("setting permissions for ")};
  if (call == "attr_copy_fd") {
    return {Outcome::kFails, true, std::string("setting attribute user.x for ")};
  }
  return {Outcome::kFails, true, std::strerror(reply.error)};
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
       return ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"}, keeping);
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
       return ServicesFile(SystemFileSystem(), path).Restore(ServiceName{"Kassa"}, KeptFile{KeptIn(path)}, o);
     },
     {}},
    {"update",
     [](const std::string& dir) { WriteBytes(dir + "/Services", kOld); },
     [](const std::string& path, const RunOptions& o) {
       return ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"}, o);
     },
     {}},
    {"removal",
     [](const std::string& dir) { WriteBytes(dir + "/Services", kOld); },
     [](const std::string& path, const RunOptions& o) {
       return ServicesFile(SystemFileSystem(), path).Remove(ServiceName{"Kassa"}, o);
     },
     {}},
    // What a crash between the renames of Tarnivo.exe's replacement left.
    {"mend, then update",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services.tmp.bak", kOld);
       WriteBytes(dir + "/Services.tmp", "half");
     },
     [](const std::string& path, const RunOptions& o) {
       return ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"}, o);
     },
     {}},
    // The same on a file system without renameat2's RENAME_NOREPLACE, and
    // without copy_file_range: a second name, and the copy by hand.
    {"mend by link, copy by hand",
     [](const std::string& dir) { WriteBytes(dir + "/Services.tmp.bak", kOld); },
     [](const std::string& path, const RunOptions& o) {
       return ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"}, o);
     },
     {"renameat2", "copy_file_range"}},
    // A crash after both renames: the backup is removed.
    {"backup left beside",
     [](const std::string& dir) {
       WriteBytes(dir + "/Services", kOld);
       WriteBytes(dir + "/Services.tmp.bak", kOld);
     },
     [](const std::string& path, const RunOptions& o) {
       return ServicesFile(SystemFileSystem(), path).Remove(ServiceName{"Kassa"}, o);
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
        ServicesFile(SystemFileSystem(), dir / "Services").Update(ServiceName{"Kassa"}, Port{"4711"});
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
    const RunResult result = ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"});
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
    ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"});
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
    result = ServicesFile(SystemFileSystem(), dir / "Services").Update(ServiceName{"Kassa"}, Port{"4711"});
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
      result = ServicesFile(SystemFileSystem(), path).Check(ServiceName{"Kassa"}, PortIfAny(port));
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
    update = ServicesFile(memory, path).Update(ServiceName{"Kassa"}, Port{"4711"});
    check = ServicesFile(memory, path).Check(ServiceName{"Kassa"}, Port{"4711"});
    removal = ServicesFile(memory, path).Remove(ServiceName{"Kassa"});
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
    result = ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"});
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
    const RunResult result = ServicesFile(SystemFileSystem(), path).Update(ServiceName{"Kassa"}, Port{"4711"});

    EXPECT_EQ(result.ok, std::string(c.reason).empty()) << result.error;
    if (!result.ok) {
      EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
      EXPECT_EQ(ReadBytes(path), kOld);
    }
    EXPECT_EQ(Beside(dir.path().string()), std::vector<std::string>());
  }
}

}  // namespace
