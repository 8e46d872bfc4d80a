// Keeping the service's lines before a run changes them, and putting them
// back: where they stood, byte for byte where nothing else changed, every
// other line left as it is, and a kept file that is not the run's own, not
// whole or of another service refused with the services file untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/syscalls/system_calls-win32.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "faulty_file_system.h"
#include "platform/files/file.h"
#include "platform/files/stdio_file.h"
#include "services/kept_lines.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::FakeClock;
using testing_util::Printable;
using testing_util::WithCrLf;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

// Where a test keeps the lines: a folder of its own beside the services
// file, as nothing of a run's is kept in the services file's folder.
std::string InKeptFolder(const TempDir& dir, const char* name) {
  stdfs::create_directories(dir.path() / "kept");
  return (dir.path() / "kept" / name).string();
}

// A kept file as a run of this user's leaves it: its own, only it may write.
void PlaceKeptFile(const std::string& kept, const std::string& bytes) {
  WriteBytes(kept, bytes);
#ifndef _WIN32
  chmod(kept.c_str(), 0600);
#endif
}

// Gives Kassa port 4711 in place of its old line "kassa 5000/tcp", the
// old line kept at `kept`.
void UpdateKeeping(const std::string& path, const std::string& kept) {
  WriteBytes(path, "kassa 5000/tcp\r\n");
  ChangeOptions options;
  options.keep = KeptFile{kept};
  ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
}

// Restores `path` from a kept file of Kassa's placed at `kept`, holding
// `bytes`.
RunResult RestoreFrom(const std::string& path, const std::string& kept, const std::string& bytes) {
  PlaceKeptFile(kept, bytes);
  return RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
}

// What stands beside the services file; the kept folder aside.
std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    if (entry.path().filename() != "kept") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct RoundTrip {
  const char* what;
  std::string file;
  std::optional<std::string> port;  // none: the removal
};

void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.what; }

class KeepAndRestore : public ::testing::TestWithParam<RoundTrip> {};

// The change, then its undoing: the file as it was, with a run's CR LF, and
// nothing left beside it. With small buffers too, so that lines come in
// pieces on both sides.
TEST_P(KeepAndRestore, PutsTheLinesBackWhereTheyStood) {
  const RoundTrip& c = GetParam();
  for (const std::size_t buffer_size : {PieceReader::kDefaultBufferSize, std::size_t{3}}) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer_size));
    TempDir dir;
    const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
    WriteBytes(path, c.file);
    ChangeOptions options;
    options.buffer_size = buffer_size;
    options.keep = KeptFile{kept};
    const RunResult change = c.port ? UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{*c.port}, options)
                                    : RemoveServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, options);
    ASSERT_TRUE(change.ok) << change.error;
    ASSERT_TRUE(stdfs::exists(kept));

    options.keep.reset();
    const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"KASSA"}, KeptFile{kept}, options);
    ASSERT_TRUE(restore.ok) << restore.error;
    EXPECT_EQ(Printable(ReadBytes(path)), Printable(WithCrLf(c.file)));
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"}) << "the kept file goes once it is back";
  }
}

const RoundTrip kRoundTrips[] = {
    {"no line of the service: the appended entry goes again", "echo 7/tcp\r\nftp 21/tcp\r\n", "4711"},
    {"the entry in the middle, replaced", "echo 7/tcp\r\nkassa 5000/tcp # alt\r\nftp 21/tcp\r\n", "4711"},
    {"lines in several places, a name-only one dropped",
     "kassa 1/tcp\r\necho 7/tcp\r\n  KASSA\r\nftp 21/tcp\r\nKassa 2/udp\r\nssh 22/tcp\r\n", "4711"},
    {"removal: lines at the start, the end and between",
     "kassa 1/tcp\r\nkassa 2/tcp\r\necho 7/tcp\r\nKASSA\t3/udp\r\nftp 21/tcp\r\nkassa 4/tcp\r\n", std::nullopt},
    {"removal: only the service's lines", "kassa 1/tcp\r\nKassa\r\n", std::nullopt},
    {"removal: none, the file as it stands", "echo 7/tcp\r\n", std::nullopt},
    {"the entry already in place", "echo 7/tcp\r\nKassa 4711/TCP\r\n", "4711"},
    {"LF line ends and a last line without one", "echo 7/tcp\nkassa 5000/tcp\nftp 21/tcp", "4711"},
    {"a line's own CR and NUL bytes", std::string("a\r\nkassa 1\r/tcp \0\xff\r\n", 19), std::nullopt},
    {"empty file", "", "4711"},
    {"long lines, of the service's and another's",
     "x " + std::string(5000, 'x') + "\r\nkassa 1/tcp # " + std::string(7000, 'k') + "\r\nend 1/tcp\r\n", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeepAndRestore, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                           return "case" + std::to_string(info.index);
                         });

// What others changed meanwhile stays: only the service's lines go back.
TEST(Restore, TouchesNoOtherLine) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\n");
  ChangeOptions options;
  options.keep = KeptFile{kept};
  ASSERT_TRUE(RemoveServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, options).ok);
  // Another program's doing after the run: a line added at the end, and
  // the service's entry made again by hand.
  WriteBytes(path, ReadBytes(path) + "KASSA 1/udp\r\nnew 9/tcp\r\n");
  const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
  ASSERT_TRUE(restore.ok) << restore.error;
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\nnew 9/tcp\r\n");
}

// Another writer between the passes: the lines kept are those that stood
// before the run changed anything, not what its own first pass wrote.
TEST(Keep, KeepsTheLinesOnceWhateverChangesBetweenThePasses) {
  for (const std::string before : {"echo 7/tcp\r\nkassa 5000/tcp # old\r\n", "echo 7/tcp\r\n"}) {
    SCOPED_TRACE(Printable(before));
    TempDir dir;
    const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
    WriteBytes(path, before);
    FaultyFileSystem between(SystemFileSystem());
    between.before_open = [&](int n) {
      if (n == 2) {
        ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Other"}, Port{"9999"}).ok);
      }
    };
    ChangeOptions options;
    options.keep = KeptFile{kept};
    ASSERT_TRUE(UpdateServicesFileAt(between, path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
    ASSERT_EQ(between.opens(), 2) << "the second pass met the other writer's file";
    const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
    ASSERT_TRUE(restore.ok) << restore.error;
    // Kassa's line, where it was the last, goes back at the end.
    const std::string restored = before.find("kassa") == std::string::npos
                                     ? before + "Other 9999/TCP\r\n"
                                     : "echo 7/tcp\r\nOther 9999/TCP\r\nkassa 5000/tcp # old\r\n";
    EXPECT_EQ(Printable(ReadBytes(path)), Printable(restored));
  }
}

// A kept file as /keep writes it, whole and with its checksum, but of
// lines that /keep never keeps.
std::string CraftedKeptFile(const TempDir& dir, const std::vector<std::string>& lines) {
  const std::string path = dir / "crafted";
  {
    CFile file(SystemFileSystem(), path, CFile::Mode::kCreate);
    CStdioFile out(file, 1024);
    KeptLinesWriter writer(out, "Kassa");
    for (const std::string& line : lines) writer.Add(0, std::nullopt, line, true);
    writer.Finish();
    out.Flush();
    file.Close();
  }
  const std::string bytes = ReadBytes(path);
  stdfs::remove(path);
  return bytes;
}

// Only the service's own lines come back, one record one line: a whole
// file of others is refused whole, the services file untouched.
TEST(Restore, RefusesRecordsThatAreNoLineOfTheService) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  const std::string file = "echo 7/tcp\r\nKassa 4711/TCP\r\n";
  const struct {
    const char* what;
    std::vector<std::string> lines;
  } cases[] = {
      {"a second line in a record", {"Kassa 1/tcp\r\nhttp 8080/tcp"}},
      {"an LF alone in a record", {"Kassa 1/tcp\nhttp 8080/tcp"}},
      {"another service's line", {"kassa 1/tcp", "http 8080/tcp"}},
      {"a line of a service whose name starts so", {"Kassandra 1/tcp"}},
      {"a comment", {"# Kassa 1/tcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path, file);
    const RunResult restore = RestoreFrom(path, kept, CraftedKeptFile(dir, c.lines));
    EXPECT_FALSE(restore.ok);
    EXPECT_EQ(restore.error.rfind(kept + ": not a whole file of kept lines", 0), 0u) << restore.error;
    EXPECT_EQ(ReadBytes(path), file);
  }
  // What /keep writes of the service's lines, a CR of a line's own and a
  // name-only line among them, comes back (where no line followed them:
  // at the end).
  WriteBytes(path, file);
  const RunResult restore = RestoreFrom(path, kept, CraftedKeptFile(dir, {"kassa 1\r/tcp", "KASSA"}));
  ASSERT_TRUE(restore.ok) << restore.error;
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\r\nkassa 1\r/tcp\r\nKASSA\r\n");
}

// The copy reads the kept file a second time: a file changed after it was
// checked, to one that would be refused, is refused then, before anything
// is committed (and by the second pass's check too).
TEST(Restore, RefusesAKeptFileChangedBetweenItsReads) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  const std::string file = "echo 7/tcp\r\nKassa 4711/TCP\r\n";
  WriteBytes(path, file);
  PlaceKeptFile(kept, CraftedKeptFile(dir, {"kassa 5000/tcp"}));
  const std::string other = CraftedKeptFile(dir, {"http 8080/tcp"});
  FaultyFileSystem changing(SystemFileSystem());
  std::uint64_t last = 0;
  bool changed = false;
  changing.before_read = [&](std::uint64_t offset) {
    // Back to the records for the copy: the file is another by then.
    if (!changed && offset < last) {
      WriteBytes(kept, other);
      changed = true;
    }
    last = offset;
  };
  const RunResult restore = RestoreServiceAt(changing, path, ServiceName{"Kassa"}, KeptFile{kept});
  ASSERT_TRUE(changed) << "read twice";
#ifdef _WIN32
  // Open sharing only reading: no other program could write it meanwhile
  // (the line none followed goes back at the end).
  EXPECT_TRUE(restore.ok) << restore.error;
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\r\nkassa 5000/tcp\r\n");
#else
  EXPECT_FALSE(restore.ok);
  EXPECT_EQ(restore.error.rfind(kept + ": not a whole file of kept lines", 0), 0u) << restore.error;
  EXPECT_EQ(ReadBytes(path), file);
#endif
}

// Others' changes meanwhile: each kept line goes back before the line it
// stood before, where that still stands; where it does not, by the count
// of lines before it.
TEST(Restore, PutsEachLineBeforeTheLineItStoodBefore) {
  const struct {
    const char* what;
    std::string before;
    bool remove;  // the change kept for: the removal, else the update
    std::string meanwhile_from, meanwhile_to;  // another program's edit
    std::string restored;
  } cases[] = {
      {"a line added at the start", "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\n", true, "", "new 1/tcp\r\n",
       "new 1/tcp\r\necho 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\n"},
      {"a comment at the top", "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\n", false, "", "# by hand\r\n",
       "# by hand\r\necho 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\n"},
      {"the line before it taken out", "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\n", true, "echo 7/tcp\r\n", "",
       "kassa 5000/tcp\r\nftp 21/tcp\r\n"},
      {"the line after it taken out: by the count", "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\nssh 22/tcp\r\n",
       true, "ftp 21/tcp\r\n", "", "echo 7/tcp\r\nkassa 5000/tcp\r\nssh 22/tcp\r\n"},
      {"lines in two places, others added between",
       "kassa 1/tcp\r\nKASSA 2/udp\r\necho 7/tcp\r\nftp 21/tcp\r\nkassa 3/tcp\r\nssh 22/tcp\r\n", true,
       "echo 7/tcp\r\n", "a 1/tcp\r\nb 2/tcp\r\necho 7/tcp\r\n",
       "a 1/tcp\r\nb 2/tcp\r\nkassa 1/tcp\r\nKASSA 2/udp\r\necho 7/tcp\r\nftp 21/tcp\r\nkassa 3/tcp\r\nssh 22/tcp\r\n"},
      {"the last line, lines added after: at the end", "echo 7/tcp\r\nkassa 5000/tcp\r\n", true, "", "",
       "echo 7/tcp\r\nnew 1/tcp\r\nkassa 5000/tcp\r\n"},
      {"the last line, a line added at the start: at the end", "a 1/tcp\r\nb 2/tcp\r\nkassa 5000/tcp\r\n", true,
       "", "x 9/tcp\r\n", "x 9/tcp\r\na 1/tcp\r\nb 2/tcp\r\nkassa 5000/tcp\r\n"},
      {"the last lines, the line before them taken out: at the end",
       "a 1/tcp\r\nb 2/tcp\r\nkassa 5000/tcp\r\nkassa 5000/udp\r\n", true, "b 2/tcp\r\n", "",
       "a 1/tcp\r\nkassa 5000/tcp\r\nkassa 5000/udp\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
    WriteBytes(path, c.before);
    ChangeOptions options;
    options.keep = KeptFile{kept};
    ASSERT_TRUE((c.remove ? RemoveServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, options)
                          : UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options))
                    .ok);
    std::string now = ReadBytes(path);
    if (std::string(c.what) == "the last line, lines added after: at the end") {
      now += "new 1/tcp\r\n";
    } else if (c.meanwhile_from.empty()) {
      now = c.meanwhile_to + now;
    } else {
      const std::size_t at = now.find(c.meanwhile_from);
      ASSERT_NE(at, std::string::npos);
      now.replace(at, c.meanwhile_from.size(), c.meanwhile_to);
    }
    WriteBytes(path, now);
    const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
    ASSERT_TRUE(restore.ok) << restore.error;
    EXPECT_EQ(Printable(ReadBytes(path)), Printable(c.restored));
  }
}

// Kept by an earlier version, without the line each stood before: put
// back by the count, as then.
TEST(Restore, TakesAFileOfTheFirstVersionByTheCount) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "echo 7/tcp\r\nftp 21/tcp\r\n");
  // kassa 5000/tcp, after one other line; its end as version 1 wrote it.
  const std::string one = "Tarnivo kept lines 1\r\nservice Kassa\r\nline 1 6b6173736120353030302f746370\r\n";
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const unsigned char c : one) hash = (hash ^ c) * 0x100000001b3u;
  char end[64];
  std::snprintf(end, sizeof end, "end 1 %016llx\r\n", static_cast<unsigned long long>(hash));
  const RunResult restore = RestoreFrom(path, kept, one + end);
  ASSERT_TRUE(restore.ok) << restore.error;
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\n");
}

// The kept lines stand on the disk, whole, before the services file is
// touched: a crash in between loses nothing a rollback needs.
TEST(Keep, TheKeptLinesAreDurableBeforeTheChange) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "kassa 5000/tcp\r\n");
  FaultyFileSystem recording(SystemFileSystem());
  ChangeOptions options;
  options.keep = KeptFile{kept};
  ASSERT_TRUE(UpdateServicesFileAt(recording, path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  const auto at = [&](const std::string& step) {
    return std::find(recording.steps.begin(), recording.steps.end(), step) - recording.steps.begin();
  };
  const auto created = at("create new " + kept), temporary = at("create " + path + ".tmp");
  ASSERT_LT(temporary, static_cast<std::ptrdiff_t>(recording.steps.size()));
  const auto between = [&](const std::string& step) {
    return std::find(recording.steps.begin() + created, recording.steps.begin() + temporary, step) !=
           recording.steps.begin() + temporary;
  };
  EXPECT_TRUE(between("sync")) << "the kept file's content";
  EXPECT_TRUE(between("close"));
  EXPECT_TRUE(between("sync directory")) << "its name";
}

// A kept file that is none, or not the one asked for: refused with its
// reason, the services file and the kept file as they were.
TEST(Restore, RefusesAKeptFileThatIsNotWholeOrOfAnotherService) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  const std::string file = "echo 7/tcp\r\nkassa 5000/tcp\r\n";
  WriteBytes(path, file);
  ChangeOptions options;
  options.keep = KeptFile{kept};
  ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  const std::string changed = ReadBytes(path), whole = ReadBytes(kept);

  const auto flip = [&](const std::string& from, const std::string& to) {
    std::string bytes = whole;
    const std::size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return bytes.replace(at, from.size(), to);
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() - 10), "not a whole file of kept lines"},
      {"a byte of a line changed", flip("35303030", "35303031"), "not a whole file of kept lines"},
      {"a line more after its end", whole + "line 0 41\r\n", "not a whole file of kept lines"},
      {"no hex", flip("6b61", "zz61"), "not a whole file of kept lines"},
      {"some other file", "echo 7/tcp\r\n", "not a whole file of kept lines"},
      {"empty", "", "not a whole file of kept lines"},
      {"of another service", flip("service Kassa", "service Other"), "holds the lines of another service, Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult restore = RestoreFrom(path, kept, c.bytes);
    EXPECT_FALSE(restore.ok);
    EXPECT_EQ(restore.error.rfind(kept + ": " + c.reason, 0), 0u) << restore.error;
    EXPECT_EQ(ReadBytes(path), changed);
    EXPECT_EQ(ReadBytes(kept), c.bytes) << "left for whoever looks into it";
  }
  stdfs::remove(kept);
  const RunResult missing = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind(kept + ": ", 0), 0u) << missing.error;
  EXPECT_EQ(ReadBytes(path), changed);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});
}

// Keeping never writes over or through what stands at the kept file's
// name; a run that fails leaves no kept file of its own.
TEST(Keep, NeverWritesOverWhatStandsThereAndLeavesNothingWhenItFails) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept"), target = dir / "target";
  WriteBytes(path, "kassa 5000/tcp\r\n");
  ChangeOptions options;
  options.keep = KeptFile{kept};
  WriteBytes(kept, "someone's");
  RunResult result = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kept + ": already exists, and is never written over");
  EXPECT_EQ(ReadBytes(kept), "someone's");
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  stdfs::remove(kept);
#ifndef _WIN32
  WriteBytes(target, "a file the link points to");
  stdfs::create_symlink(target, kept);
  result = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(ReadBytes(target), "a file the link points to");
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  stdfs::remove(kept);
  stdfs::remove(target);
#endif
  // Each operation of the run failed in both passes in turn: a change
  // made can be undone, and one not made keeps nothing.
  for (int n = 1;; ++n) {
    FaultyFileSystem each(SystemFileSystem());
    each.FailAt(n, true);
    result = UpdateServicesFileAt(each, path, ServiceName{"Kassa"}, Port{"4711"}, options);
    if (!each.failed()) break;
    SCOPED_TRACE("fails at " + each.last_failed);
    if (result.ok) {
      EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
      ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).ok);
    } else {
      EXPECT_FALSE(stdfs::exists(kept)) << "kept for a change never made";
    }
    EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});
  }
}

#ifndef _WIN32
// Only a file of the process's own is read: not one through a link, of
// another user, or one another user may write.
TEST(Restore, ReadsOnlyAKeptFileOfItsOwn) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept"), link = InKeptFolder(dir, "link.kept");
  ASSERT_NO_FATAL_FAILURE(UpdateKeeping(path, kept));
  stdfs::create_symlink(kept, link);
  RunResult result = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{link});
  EXPECT_EQ(result.error, link + ": is a link, which is never followed");
  chmod(kept.c_str(), 0620);
  result = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_EQ(result.error, kept + ": writable by other users");
  chmod(kept.c_str(), 0600);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(kept.c_str(), 65534, 65534), 0);
    result = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
    EXPECT_EQ(result.error, kept + ": owned by another user");
    ASSERT_EQ(chown(kept.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
  ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).ok);
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
}
#endif

#ifdef _WIN32
// What the opens of kept files' folders asked for, and the kept files'
// own opens in them, as stand-ins saw them.
std::vector<DWORD> g_folder_open_flags;
std::vector<SECURITY_IMPERSONATION_LEVEL> g_kept_open_levels;
std::vector<bool> g_kept_made_with_security;
HANDLE WINAPI RecordingCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE from) {
  if (std::string(path).find("\\kept") != std::string::npos) g_folder_open_flags.push_back(flags);
  return RealSystemCalls().create_file(path, access, share, security, disposition, flags, from);
}
NTSTATUS NTAPI RecordingNtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                     PIO_STATUS_BLOCK status, PLARGE_INTEGER size, ULONG file_attributes, ULONG share,
                                     ULONG disposition, ULONG options, PVOID ea, ULONG ea_size) {
  const auto* quality = static_cast<const SECURITY_QUALITY_OF_SERVICE*>(attributes->SecurityQualityOfService);
  g_kept_open_levels.push_back(quality == nullptr ? SecurityDelegation : quality->ImpersonationLevel);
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
    const RunResult keep = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
    EXPECT_FALSE(keep.ok);
    EXPECT_NE(keep.error.find(": is no plain path of a file"), std::string::npos) << keep.error;
    const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{refused});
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
    EXPECT_EQ(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).error,
              share + ": is on a share, where nothing is kept: only on a local disk");
    EXPECT_EQ(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{share}).error,
              share + ": is on a share, where nothing is kept: only on a local disk");
  }
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});

  g_folder_open_flags.clear();
  g_kept_open_levels.clear();
  g_kept_made_with_security.clear();
  {
    Win32SystemCalls stand_ins = RealSystemCalls();
    stand_ins.create_file = RecordingCreateFile;
    stand_ins.nt_create_file = RecordingNtCreateFile;
    const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
    ChangeOptions options;
    options.keep = KeptFile{InKeptFolder(dir, "kassa.kept")};
    ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
    ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{InKeptFolder(dir, "kassa.kept")}).ok);
  }
  ASSERT_GE(g_folder_open_flags.size(), 2u) << "its folder held to make it, then to read it";
  for (const DWORD flags : g_folder_open_flags) {
    EXPECT_EQ(flags & (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | SECURITY_EFFECTIVE_ONLY |
                       FILE_FLAG_OPEN_REPARSE_POINT),
              DWORD{SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OPEN_REPARSE_POINT});
  }
  ASSERT_GE(g_kept_open_levels.size(), 2u) << "made in its folder, then opened in it by the restore";
  for (const SECURITY_IMPERSONATION_LEVEL level : g_kept_open_levels) EXPECT_EQ(level, SecurityIdentification);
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
    const RunResult keep = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(keep.ok) << keep.error;
      const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
      ASSERT_TRUE(restore.ok) << restore.error;
    } else if (c.error.find("in a folder") == std::string::npos) {
      // The file's own DACL is read as it is opened: the restore's and
      // the discard's.
      ASSERT_TRUE(keep.ok) << keep.error;
      const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
      EXPECT_EQ(restore.error, c.error);
      EXPECT_EQ(DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
      g_file_security = kKeptFile;
      ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).ok);
    } else {
      EXPECT_EQ(keep.error, c.error);
      EXPECT_FALSE(stdfs::exists(kept));
      // A kept file that stood there all the same: neither read nor removed.
      PlaceKeptFile(kept, testing_util::KeptEntry());
      EXPECT_EQ(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
      EXPECT_EQ(DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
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
  RunResult result = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_EQ(result.error, kept + ": reached elsewhere than its path says, through a link on its way: " + g_reached);
  EXPECT_FALSE(stdfs::exists(kept)) << "taken back";
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  g_reached.clear();
  ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  g_reached = "\\\\?\\C:\\elsewhere\\kassa.kept";
  result = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_EQ(result.error, kept + ": reached elsewhere than its path says, through a link on its way: " + g_reached);
  EXPECT_EQ(DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).error, result.error);
  EXPECT_TRUE(stdfs::exists(kept));
  g_reached.clear();
  g_deleted_by_name.clear();
  g_deleted_by_handle = 0;
  ASSERT_TRUE(DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).ok);
  ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4712"}, options).ok);
  ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).ok);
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
      EXPECT_EQ(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).error, c.error);
      EXPECT_FALSE(stdfs::exists(kept));
      g_answers = {};
    }
    ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
    g_answers = c.answers;
    EXPECT_EQ(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
    EXPECT_EQ(DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).error, c.error);
    EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
    g_answers = {};
    ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).ok);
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
                                                           DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
    g_made.security = sddl;
    LocalFree(sddl);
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
  const RunResult keep = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
  ASSERT_TRUE(keep.ok) << keep.error;
  EXPECT_EQ(renaming, DWORD{ERROR_SHARING_VIOLATION}) << "the folder, held while it is checked and used";
  EXPECT_TRUE(stdfs::exists(kept));
  EXPECT_EQ(g_made.in, "\\\\?\\" + folder) << "made in the folder held";
  EXPECT_EQ(g_made.name, "kassa.kept") << "by its name alone, not by a path";
  // The system, the Administrators and the process's user, nobody else,
  // nothing inherited.
  std::vector<char> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
  HANDLE token = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size));
  CloseHandle(token);
  char* user = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &user));
  EXPECT_EQ(g_made.security, std::string("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + user + ")");
  LocalFree(user);
}

// A read-only services file is refused at its open, at once: nothing
// made beside it, nothing waited for, as its replacement would only be
// refused, however long one waited.
BOOL WINAPI ReadOnlyServices(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  const BOOL got = RealSystemCalls().get_file_information(file, info);
  char final_path[MAX_PATH * 2];
  const DWORD n = RealSystemCalls().get_final_path_name(file, final_path, sizeof final_path, 0);
  if (got && n > 9 && n < sizeof final_path && _stricmp(final_path + n - 9, "\\Services") == 0) {
    info->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  return got;
}

TEST(UpdateFailure, AReadOnlyFileIsRefusedAtItsOpen) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "kassa 5000/tcp\r\n");
  Win32SystemCalls stand_ins = RealSystemCalls();
  stand_ins.get_file_information = ReadOnlyServices;
  const testing_util::StandInCalls<Win32SystemCalls> calls(SystemCalls(), RealSystemCalls(), stand_ins);
  FakeClock clock;
  ChangeOptions options;
  options.clock = &clock;
  const RunResult result = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.rfind(path + ": ", 0), 0u) << result.error;
  EXPECT_TRUE(clock.sleeps.empty()) << "waited for nothing";
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});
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
  const RunResult result = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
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
    const RunResult result = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
    EXPECT_EQ(result.error, kept + ": owned by another user");
  }
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
  ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept}).ok);
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
}
#endif

// A restore is a run like the others: a hold is waited out within the
// bound, and a file held beyond it is left as it was.
#ifndef _WIN32
// As an elevated installer runs it: a folder on the kept file's way that
// another user may change, or a link anywhere on it, is refused with its
// reason, nothing made or read, the services file as it was. A sticky
// folder above (/tmp) is no way in for others, where the folder in it is
// this user's.
TEST(Keep, OnlyInAFolderNobodyElseMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
  TempDir dir;
  const std::string path = dir / "Services", base = dir.path().string();
  const std::string file = "kassa 5000/tcp\r\n";
  WriteBytes(path, file);
  const auto folder = [&](const std::string& name, stdfs::perms mode, uid_t owner) {
    stdfs::create_directories(base + "/" + name);
    chmod((base + "/" + name).c_str(), static_cast<mode_t>(mode));
    EXPECT_EQ(chown((base + "/" + name).c_str(), owner, owner), 0);
  };
  using P = stdfs::perms;
  folder("open", P::all, 0);
  folder("users", P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, 65534);
  folder("sticky", P::all | P::sticky_bit, 0);
  folder("sticky/theirs", P::owner_all, 65534);
  folder("sticky/mine", P::owner_all, 0);
  folder("rootonly", P::owner_all, 0);
  folder("kept", P::owner_all, 0);
  stdfs::create_directory_symlink(base + "/rootonly", base + "/link");
  const struct {
    const char* kept;
    const char* reason;
  } refused[] = {
      {"/open/kassa.kept", "in a folder that others may change: "},
      {"/users/kassa.kept", "in a folder that others may change: "},
      {"/sticky/theirs/kassa.kept", "in a folder that others may change: "},
      {"/sticky/kassa.kept", "in a folder that others may change: "},
      {"/link/kassa.kept", "has a link or a file in its path, which is never followed: "},
      {"/Services.kept", "stands in the services file's own folder"},
      {"//Services.kept", "stands in the services file's own folder"},
      {"/kept/../kassa.kept", "has . or .. in its path"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.kept);
    const std::string kept = base + c.kept;
    ChangeOptions options;
    options.keep = KeptFile{kept};
    const RunResult keep = UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options);
    EXPECT_FALSE(keep.ok);
    EXPECT_EQ(keep.error.rfind(kept + ": " + c.reason, 0), 0u) << keep.error;
    EXPECT_EQ(ReadBytes(path), file);
    EXPECT_FALSE(stdfs::exists(kept));
  }
  // Another transaction's kept file behind a link: neither put back nor
  // removed.
  ChangeOptions options;
  options.keep = KeptFile{base + "/rootonly/kassa.kept"};
  ASSERT_TRUE(RemoveServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, options).ok);
  const RunResult restore = RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{base + "/link/kassa.kept"});
  EXPECT_NE(restore.error.find("has a link"), std::string::npos) << restore.error;
  const RunResult discard = DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{base + "/link/kassa.kept"});
  EXPECT_NE(discard.error.find("has a link"), std::string::npos) << discard.error;
  EXPECT_TRUE(stdfs::exists(base + "/rootonly/kassa.kept"));
  EXPECT_EQ(ReadBytes(path), "");
  ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{base + "/rootonly/kassa.kept"}).ok);
  // In a sticky folder, in one of this user's own: kept and put back.
  options.keep = KeptFile{base + "/sticky/mine/kassa.kept"};
  ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  ASSERT_TRUE(RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, *options.keep).ok);
  EXPECT_EQ(ReadBytes(path), file);
  EXPECT_FALSE(stdfs::exists(options.keep->path));
}

// Removed through the folder it was checked in, and only where its name
// still names the file that was checked: another file put under the name
// meanwhile is left as it is.
TEST(Discard, RemovesOnlyTheFileItChecked) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  const std::string other = InKeptFolder(dir, "other");
  ASSERT_NO_FATAL_FAILURE(UpdateKeeping(path, kept));
  WriteBytes(other, "not kept lines");
  FaultyFileSystem swapping(SystemFileSystem());
  swapping.before_remove_open = [&] { stdfs::rename(other, kept); };
  const RunResult discard = DiscardKeptLinesAt(swapping, path, ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_FALSE(discard.ok);
  EXPECT_EQ(discard.error, kept + ": no longer the file under its name, which is left as it is");
  EXPECT_EQ(ReadBytes(kept), "not kept lines");
}
#endif

TEST(Restore, WaitsOutAHoldLikeAnyRun) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "kassa 5000/tcp\r\n");
  ChangeOptions options;
  options.keep = KeptFile{kept};
  ASSERT_TRUE(RemoveServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, options).ok);
  for (const int held_opens : {1000, 3}) {
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.HeldForOpens(1, held_opens);
    FakeClock clock;
    RunOptions waiting;
    waiting.clock = &clock;
    const RunResult result = RestoreServiceAt(faulty, path, ServiceName{"Kassa"}, KeptFile{kept}, waiting);
    EXPECT_EQ(result.ok, held_opens == 3) << result.error;
    EXPECT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(ReadBytes(path), held_opens == 3 ? "kassa 5000/tcp\r\n" : "");
  }
}

// The commit's discard removes a kept file of the service's and nothing else.
TEST(Discard, RemovesOnlyAKeptFileOfTheService) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept"), other = dir / "other";
  WriteBytes(path, "kassa 5000/tcp\r\n");
  ChangeOptions options;
  options.keep = KeptFile{kept};
  ASSERT_TRUE(UpdateServicesFileAt(SystemFileSystem(), path, ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  WriteBytes(other, "echo 7/tcp\r\n");
  EXPECT_FALSE(DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{other}).ok);
  EXPECT_FALSE(DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Other"}, KeptFile{kept}).ok);
  EXPECT_TRUE(stdfs::exists(other));
  // A kept file of the service's in the services file's own folder, where
  // the restore refuses it: the discard leaves it too.
  const std::string beside = dir / "Services.kept";
  PlaceKeptFile(beside, ReadBytes(kept));
  for (const RunResult& refused : {RestoreServiceAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{beside}),
                                   DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{beside})}) {
    EXPECT_EQ(refused.error, beside + ": stands in the services file's own folder, where nothing of a run's is kept");
  }
  EXPECT_TRUE(stdfs::exists(beside));
  const RunResult discarded = DiscardKeptLinesAt(SystemFileSystem(), path, ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_TRUE(discarded.ok) << discarded.error;
  EXPECT_FALSE(stdfs::exists(kept));
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
}

}  // namespace

namespace testing_util {

std::string KeptEntry() {
  TempDir dir;
  WriteBytes(dir / "Services", "kassa 1/tcp # kept\r\n");
  ChangeOptions options;
  options.keep = KeptFile{InKeptFolder(dir, "kassa.kept")};
  RemoveServiceAt(SystemFileSystem(), dir / "Services", ServiceName{"Kassa"}, options);
  return ReadBytes(options.keep->path);
}

}  // namespace testing_util
