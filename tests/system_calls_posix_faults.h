// The POSIX table's stand-ins and what each of their answers must make
// of a run: the faults that system_calls_posix_test.cc plays through a
// whole run, one call at a time. Included there alone.
#pragma once

#include "platform/syscalls/system_calls-posix.h"
#include <gtest/gtest.h>

#include <attr/error_context.h>
#include <sys/stat.h>

#include <cerrno>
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


}  // namespace
