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
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "faulty_file_system.h"
#include "forms_util.h"
#include "keep_restore_util.h"
#include "platform/files/file.h"
#include "platform/files/stdio_file.h"
#include "services/kept_lines.h"
#include "services/services_file.h"
#include "test_util.h"

using testing_util::Remove;
using testing_util::Restore;
using testing_util::Update;

namespace {

using testing_util::FakeClock;
using testing_util::Printable;
using testing_util::WithCrLf;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;
using keep_restore_util::InKeptFolder;
using keep_restore_util::Listing;
using keep_restore_util::PlaceKeptFile;
using keep_restore_util::RestoreFrom;
using keep_restore_util::UpdateKeeping;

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
    const RunResult change =
        c.port ? Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{*c.port}, options)
               : Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, options);
    ASSERT_TRUE(change.ok) << change.error;
    ASSERT_TRUE(stdfs::exists(kept));

    options.keep.reset();
    const RunResult restore =
        Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"KASSA"}, KeptFile{kept}, options);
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
    {"a UTF-8 byte order mark before the service's first line", "\xEF\xBB\xBFkassa 1/tcp\r\necho 7/tcp\r\n", "4711"},
    {"removal: a UTF-8 byte order mark before the only line", "\xEF\xBB\xBFkassa 1/tcp\r\n", std::nullopt},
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
  ASSERT_TRUE(Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, options).ok);
  // Another program's doing after the run: a line added at the end.
  WriteBytes(path, ReadBytes(path) + "new 9/tcp\r\n");
  const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
  ASSERT_TRUE(restore.ok) << restore.error;
  EXPECT_EQ(ReadBytes(path), "echo 7/tcp\r\nkassa 5000/tcp\r\nftp 21/tcp\r\nnew 9/tcp\r\n");
}

// A rollback undoes only its own change: where the service's lines are no
// longer those the change left (an administrator's port, another
// product's, a later change; or an older transaction's kept file left
// behind), it refuses, names them, and changes nothing. Lines as the
// change left them, whatever else changed, are no obstacle.
TEST(Restore, PutsBackOnlyOverItsOwnChange) {
  const struct {
    const char* what;
    bool removal;
    std::string later;  // what another program made of the file after the change
    std::string shown;  // the lines the refusal names; empty where it is put back
  } cases[] = {
      {"an update, the port changed by hand", false, "echo 7/tcp\r\nKassa 4900/TCP\r\n", "\"Kassa 4900/TCP\""},
      {"an update, the entry removed", false, "echo 7/tcp\r\n", "none"},
      {"an update, a second line of the service", false, "echo 7/tcp\r\nKassa 4711/TCP\r\nkassa 1/udp\r\n",
       "\"Kassa 4711/TCP; kassa 1/udp\""},
      {"an update, the entry's case changed", false, "echo 7/tcp\r\nkassa 4711/TCP\r\n", "\"kassa 4711/TCP\""},
      {"a removal, the service given a line again", true, "echo 7/tcp\r\nKASSA 1/udp\r\n", "\"KASSA 1/udp\""},
      {"an update, other lines changed only", false, "# new\r\necho 7/tcp\r\nKassa 4711/TCP\r\nx 1/tcp\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
    WriteBytes(path, "echo 7/tcp\r\nkassa 5000/tcp\r\nKASSA\r\n");
    ChangeOptions options;
    options.keep = KeptFile{kept};
    ASSERT_TRUE((c.removal
                     ? Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, options)
                     : Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options))
                    .ok);
    WriteBytes(path, c.later);
    const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
    if (c.shown.empty()) {
      ASSERT_TRUE(restore.ok) << restore.error;
      // Where no line followed them, at the end.
      EXPECT_EQ(ReadBytes(path), "# new\r\necho 7/tcp\r\nx 1/tcp\r\nkassa 5000/tcp\r\nKASSA\r\n");
      continue;
    }
    EXPECT_FALSE(restore.ok);
    EXPECT_EQ(restore.error, kept + ": not put back: the service's lines are no longer those its change left, but " +
                                 c.shown + ", which stay as they are");
    EXPECT_EQ(ReadBytes(path), c.later);
    EXPECT_TRUE(stdfs::exists(kept)) << "left for whoever looks into it";
  }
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
        ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Other"}, Port{"9999"}).ok);
      }
    };
    ChangeOptions options;
    options.keep = KeptFile{kept};
    ASSERT_TRUE(Update(ServicesFile(between, path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
    ASSERT_EQ(between.opens(), 2) << "the second pass met the other writer's file";
    const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
    ASSERT_TRUE(restore.ok) << restore.error;
    // Kassa's line, where it was the last, goes back at the end.
    const std::string restored = before.find("kassa") == std::string::npos
                                     ? before + "Other 9999/TCP\r\n"
                                     : "echo 7/tcp\r\nOther 9999/TCP\r\nkassa 5000/tcp # old\r\n";
    EXPECT_EQ(Printable(ReadBytes(path)), Printable(restored));
  }
}

// A kept file as /keep writes it, whole and with its checksum, but of
// lines that /keep never keeps; its change left the service's lines
// `left` (those the tests' services files hold).
std::string CraftedKeptFile(const TempDir& dir, const std::vector<std::string>& lines,
                            const std::vector<std::string>& left = {"Kassa 4711/TCP"}) {
  const std::string path = dir / "crafted";
  {
    CFile file(SystemFileSystem(), path, CFile::Mode::kCreate);
    CStdioFile out(file, 1024);
    KeptLinesWriter writer(out, "Kassa");
    for (const std::string& line : lines) writer.Add(0, std::nullopt, line, true);
    ServiceLines lines_left;
    for (const std::string& line : left) lines_left.Feed(line, true);
    writer.Finish(lines_left);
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
#ifdef _WIN32
      // As a writer that shares all it can with the run's handle: only
      // that handle's sharing keeps it out.
      const HANDLE writer = CreateFileA(kept.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (writer != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(writer, other.data(), static_cast<DWORD>(other.size()), &written, nullptr);
        SetEndOfFile(writer);
        CloseHandle(writer);
      }
#else
      WriteBytes(kept, other);
#endif
      changed = true;
    }
    last = offset;
  };
  const RunResult restore = Restore(ServicesFile(changing, path), ServiceName{"Kassa"}, KeptFile{kept});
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
    ASSERT_TRUE((c.remove ? Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, options)
                          : Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options))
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
    const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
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
  ASSERT_TRUE(Update(ServicesFile(recording, path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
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
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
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
}

// Where nothing stands at the kept path, in a folder where one may be
// kept, a restore and a discard have nothing to do: done, saying so, the
// services file not even rewritten. A folder that is not there is no such
// answer.
TEST(Restore, NothingKeptIsNothingToDo) {
  TempDir dir;
  const std::string path = dir / "Services", kept = InKeptFolder(dir, "kassa.kept");
  WriteBytes(path, "kassa 5000/tcp\r\n");
  const auto identity = [&] { return stdfs::last_write_time(path).time_since_epoch().count(); };
  const auto before = identity();
  const RunResult restore = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_TRUE(restore.ok) << restore.error;
  EXPECT_EQ(restore.note, kept + ": nothing kept there, nothing to put back");
  const RunResult discard = ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_TRUE(discard.ok) << discard.error;
  EXPECT_EQ(discard.note, kept + ": nothing kept there, nothing to discard");
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  EXPECT_EQ(identity(), before) << "not rewritten";
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"Services"});

  const std::string nowhere = (dir.path() / "none" / "kassa.kept").string();
  const RunResult no_folder = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{nowhere});
  EXPECT_FALSE(no_folder.ok);
  EXPECT_EQ(no_folder.error.rfind(nowhere + ": ", 0), 0u) << no_folder.error;
  EXPECT_FALSE(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{nowhere}).ok);

  // A restore done removes its kept file: a second one, as a rollback run
  // twice, finds nothing and changes nothing.
  ASSERT_NO_FATAL_FAILURE(UpdateKeeping(path, kept));
  ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).ok);
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  EXPECT_EQ(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).note,
            kept + ": nothing kept there, nothing to put back");
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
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
  RunResult result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kept + ": already exists, and is never written over");
  EXPECT_EQ(ReadBytes(kept), "someone's");
  EXPECT_EQ(ReadBytes(path), "kassa 5000/tcp\r\n");
  stdfs::remove(kept);
#ifndef _WIN32
  WriteBytes(target, "a file the link points to");
  stdfs::create_symlink(target, kept);
  result = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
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
    result = Update(ServicesFile(each, path), ServiceName{"Kassa"}, Port{"4711"}, options);
    if (!each.failed()) break;
    SCOPED_TRACE("fails at " + each.last_failed);
    if (result.ok) {
      EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
      ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).ok);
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
  RunResult result = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{link});
  EXPECT_EQ(result.error, link + ": is a link, which is never followed");
  chmod(kept.c_str(), 0620);
  result = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_EQ(result.error, kept + ": writable by other users");
  chmod(kept.c_str(), 0600);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(kept.c_str(), 65534, 65534), 0);
    result = Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
    EXPECT_EQ(result.error, kept + ": owned by another user");
    ASSERT_EQ(chown(kept.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
  ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept}).ok);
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
    const RunResult keep = Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options);
    EXPECT_FALSE(keep.ok);
    EXPECT_EQ(keep.error.rfind(kept + ": " + c.reason, 0), 0u) << keep.error;
    EXPECT_EQ(ReadBytes(path), file);
    EXPECT_FALSE(stdfs::exists(kept));
  }
  // Another transaction's kept file behind a link: neither put back nor
  // removed.
  ChangeOptions options;
  options.keep = KeptFile{base + "/rootonly/kassa.kept"};
  ASSERT_TRUE(Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, options).ok);
  const RunResult restore =
      Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{base + "/link/kassa.kept"});
  EXPECT_NE(restore.error.find("has a link"), std::string::npos) << restore.error;
  const RunResult discard =
      ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{base + "/link/kassa.kept"});
  EXPECT_NE(discard.error.find("has a link"), std::string::npos) << discard.error;
  EXPECT_TRUE(stdfs::exists(base + "/rootonly/kassa.kept"));
  EXPECT_EQ(ReadBytes(path), "");
  ASSERT_TRUE(
      Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{base + "/rootonly/kassa.kept"})
          .ok);
  // In a sticky folder, in one of this user's own: kept and put back.
  options.keep = KeptFile{base + "/sticky/mine/kassa.kept"};
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  ASSERT_TRUE(Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, *options.keep).ok);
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
  const RunResult discard = ServicesFile(swapping, path).Discard(ServiceName{"Kassa"}, KeptFile{kept});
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
  ASSERT_TRUE(Remove(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, options).ok);
  for (const int held_opens : {1000, 3}) {
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.HeldForOpens(1, held_opens);
    FakeClock clock;
    RunOptions waiting;
    waiting.clock = &clock;
    const RunResult result = Restore(ServicesFile(faulty, path), ServiceName{"Kassa"}, KeptFile{kept}, waiting);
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
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
  WriteBytes(other, "echo 7/tcp\r\n");
  EXPECT_FALSE(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{other}).ok);
  EXPECT_FALSE(ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Other"}, KeptFile{kept}).ok);
  EXPECT_TRUE(stdfs::exists(other));
  // A kept file of the service's in the services file's own folder, where
  // the restore refuses it: the discard leaves it too.
  const std::string beside = dir / "Services.kept";
  PlaceKeptFile(beside, ReadBytes(kept));
  for (const RunResult& refused :
       {Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{beside}),
        ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{beside})}) {
    EXPECT_EQ(refused.error, beside + ": stands in the services file's own folder, where nothing of a run's is kept");
  }
  EXPECT_TRUE(stdfs::exists(beside));
  const RunResult discarded = ServicesFile(SystemFileSystem(), path).Discard(ServiceName{"Kassa"}, KeptFile{kept});
  EXPECT_TRUE(discarded.ok) << discarded.error;
  EXPECT_FALSE(stdfs::exists(kept));
  EXPECT_EQ(ReadBytes(path), "Kassa 4711/TCP\r\n");
}

}  // namespace

namespace testing_util {

std::string KeptEntry(const std::string& now) {
  TempDir dir;
  // The service's lines as the change left them: those `now` holds.
  WriteBytes(dir / "Services", now);
  ServiceLines left;
  ServicesFile(SystemFileSystem(), dir / "Services")
      .Query(ServiceName{"Kassa"}, [&](std::string_view piece, bool ends_line) { left.Feed(piece, ends_line); });
  const std::string path = dir / "kept";
  {
    CFile file(SystemFileSystem(), path, CFile::Mode::kCreate);
    CStdioFile out(file, 1024);
    KeptLinesWriter writer(out, "Kassa");
    writer.Add(0, std::nullopt, "kassa 1/tcp # kept", true);
    writer.Finish(left);
    out.Flush();
    file.Close();
  }
  return ReadBytes(path);
}

}  // namespace testing_util
