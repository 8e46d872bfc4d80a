#include "app/tarnivo_app.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <new>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "platform/framework/framework.h"
#include "platform/kept/kept_path.h"
#include "platform/system/system.h"
#include "resources/strings.h"
#include "services/services_file.h"
#include "test_util.h"

namespace {

using testing_util::AsText;
using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

// What a whole run wrote to standard error: where no box can be shown (no
// windows in the native build, no display for Wine, as the tests run), a
// box's text is a line there.
const std::string kUsageLine = std::string("Tarnivo: Syntax Tarnivo.exe <ServiceName> <Portnummer>") + kTextLineEnd;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_util::fs::create_directories(dir_.path() / "drivers" / "etc");
    WriteBytes(services_, "echo 7/tcp\n");
    OverrideSystemDirectoryForTesting(dir_.path().string());
  }
  void TearDown() override {
    OverrideSystemDirectoryForTesting("");
    fs_ = &SystemFileSystem();
    FailOleInitForTesting(false);
  }

  // Runs the application on `args` and returns its exit status; `err`
  // gets what it wrote to standard error, `out` what it wrote to standard
  // output. On Windows, without `out` the run has no standard output, as
  // a program of the graphical subsystem that nobody redirected.
  int Run(std::vector<std::string> args, std::string* err = nullptr, std::string* out = nullptr) {
    args.insert(args.begin(), "tarnivo");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    SetArguments(static_cast<int>(args.size()), argv.data());
    CTarnivoApp app(*fs_);
#ifdef _WIN32
    // A graphical program's standard error is the handle its caller gave.
    // One file a run: a process that OLE starts on the first run (Wine's
    // RPC service) may keep a copy of the handle it was started with.
    const std::string file = dir_ / ("stderr-" + std::to_string(++runs_) + ".txt");
    const HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string out_file = dir_ / ("stdout-" + std::to_string(runs_) + ".txt");
    const HANDLE out_handle = out ? CreateFileA(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                                  : nullptr;
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    const HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, handle);
    SetStdHandle(STD_OUTPUT_HANDLE, out_handle);
    const int status = AfxWinMain();
    SetStdHandle(STD_ERROR_HANDLE, saved);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
    CloseHandle(handle);
    if (out_handle != nullptr) CloseHandle(out_handle);
    const std::string text = ReadBytes(file);
    const std::string out_text = out ? ReadBytes(out_file) : std::string();
    std::error_code ignored;
    testing_util::fs::remove(file, ignored);
    testing_util::fs::remove(out_file, ignored);
#else
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int status = AfxWinMain();
    const std::string out_text = ::testing::internal::GetCapturedStdout();
    const std::string text = ::testing::internal::GetCapturedStderr();
#endif
    if (err) *err = text;
    if (out) *out = out_text;
    return status;
  }

  TempDir dir_;
  const std::string services_ = (dir_.path() / "drivers" / "etc" / "Services").string();
  int runs_ = 0;
  // What the application's runs go through.
  FileSystem* fs_ = &SystemFileSystem();
};

TEST_F(AppTest, UpdatesSilently) {
  std::string err;
  EXPECT_EQ(Run({"Kassa", "4711"}, &err), kExitDone);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadBytes(services_), AsText("echo 7/tcp\nKassa 4711/TCP\n"));
}

TEST_F(AppTest, WrongCommandLineShowsUsageAndTouchesNothing) {
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"Kassa"}, {"Kassa", "4711", "extra"},
      {"", "4711"}, {"Kassa Neu", "4711"}, {"#x", "1"}, {"Kassa", "47\r\n11"},
      // A port that would break the entry line.
      {"Kassa", ""}, {"Kassa", "47 11"}, {"Kassa", "4711#x"}, {"Kassa", "47/11"}, {"Kassa", "\t4711"},
      // A port that looks like the switch is still a port, and refused.
      {"Kassa", "/remove"},
      {"/remove"}, {"/remove", "Kassa", "extra"}, {"/remove", ""}, {"/remove", "Kassa Neu"}, {"--remove"},
      // A switch is never a service name, in any case or spelling.
      {"--help", "extra"}, {"--version", "x"}, {"/?", "1"}, {"--REMOVE"}, {"/check"}, {"/check", "Kassa"},
      {"/check", "Kassa", "4711", "x"}, {"/check", "/remove"}, {"--check", "/remove", "Kassa", "x"},
      {"/check", "--help"}, {"/check", "--version"}, {"/check", "/check", "Kassa", "1"}, {"/remove", "/check"},
      {"/remove", "--help"}, {"--check", "1"}, {"/CHECK", "--Remove", "--help"},
      {"/query"}, {"/query", "Kassa", "x"}, {"/check", "/query", "Kassa"}, {"/query", "/remove"},
      {"/query", "Kassa Neu"}, {"Kassa", "/query"},
      // A kept file's path is no switch, and keeping goes only before a
      // change.
      {"/keep"}, {"/keep", "/remove", "Kassa"}, {"/restore", "/query", "Kassa"},
      {"/check", "/keep", "kassa.kept", "Kassa", "4711"}, {"/restore", "kassa.kept"},
  };
  for (const auto& args : command_lines) {
    std::string err;
    EXPECT_EQ(Run(args, &err), kExitRefused) << args.size();
    EXPECT_EQ(err, kUsageLine);
    EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
  }
}

// A kept path that its rule refuses (here one relative to where the caller
// stands, and one that would lead elsewhere than spelt) is a wrong command
// line for every form that takes one, which also says which rule it breaks.
TEST_F(AppTest, RefusedKeptPathIsAWrongCommandLineThatSaysWhy) {
  const std::string elsewhere = ThisSystemsPathStyle() == PathStyle::kWindows
                                    ? (dir_ / "kassa.kept:stream")
                                    : dir_.path().string() + "/kept/../kassa.kept";
  for (const std::string& kept : {std::string("kassa.kept"), elsewhere}) {
    const char* refused = RefusedAsKeptPath(kept);
    ASSERT_NE(refused, nullptr) << kept;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"/keep", kept, "Kassa", "4711"}, {"--keep", kept, "/remove", "Kassa"}, {"/restore", kept, "Kassa"},
             {"/discard", kept, "Kassa"}}) {
      SCOPED_TRACE(args[0] + " " + kept);
      std::string err;
      EXPECT_EQ(Run(args, &err), kExitRefused);
      const std::string why = "Tarnivo: " + kept + ": " + refused + kTextLineEnd;
      EXPECT_EQ(err, why + kUsageLine);
      EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
    }
  }
  EXPECT_FALSE(testing_util::fs::exists("kassa.kept"));
  EXPECT_FALSE(testing_util::fs::exists(dir_ / "kassa.kept"));
}

// The service's lines go, in whichever spelling the switch is given.
TEST_F(AppTest, RemoveTakesTheServicesLinesOut) {
  for (const char* option : {"/remove", "/REMOVE", "/Remove", "--remove"}) {
    SCOPED_TRACE(option);
    WriteBytes(services_, "echo 7/tcp\nkassa 5000/tcp # alt\n# kassa\n");
    std::string err;
    EXPECT_EQ(Run({option, "Kassa"}, &err), kExitDone);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ReadBytes(services_), AsText("echo 7/tcp\n# kassa\n"));
  }
  // Other spellings are no service's name but a mistyped switch.
  WriteBytes(services_, "echo 7/tcp\n");
  std::string err;
  EXPECT_EQ(Run({"-remove", "1"}, &err), kExitRefused);
  EXPECT_EQ(err.rfind(std::string("Tarnivo: unknown switch -remove") + kTextLineEnd, 0), 0u) << err;
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
  for (const char* option : {"--REMOVE", "--Remove"}) {
    WriteBytes(services_, "kassa 1/tcp\n");
    EXPECT_EQ(Run({option, "Kassa"}), kExitDone);
    EXPECT_EQ(ReadBytes(services_), "") << option;
  }
}

// The check answers in its status and touches nothing, in any spelling.
TEST_F(AppTest, CheckAnswersInItsStatus) {
  struct {
    const char* file;
    std::vector<std::string> args;
    int status;
  } const cases[] = {
      {"echo 7/tcp\r\nKassa 4711/TCP\r\n", {"/check", "Kassa", "4711"}, kExitDone},
      {"echo 7/tcp\r\nKassa 4711/TCP\r\n", {"--CHECK", "Kassa", "4711"}, kExitDone},
      {"echo 7/tcp\r\nKassa 4711/TCP\r\n", {"/Check", "Kassa", "4712"}, kExitWouldChange},
      {"echo 7/tcp\r\nKassa 4711/tcp\r\n", {"/check", "Kassa", "4711"}, kExitWouldChange},
      {"echo 7/tcp\r\n", {"/check", "/remove", "Kassa"}, kExitDone},
      {"echo 7/tcp\r\nkassa 1/tcp\r\n", {"--check", "--REMOVE", "Kassa"}, kExitWouldChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    WriteBytes(services_, c.file);
    std::string err;
    EXPECT_EQ(Run(c.args, &err), c.status);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ReadBytes(services_), c.file);
  }
}

// The query prints the service's lines, each with the system's line end,
// and answers in its status whether there was one; it touches nothing.
TEST_F(AppTest, QueryPrintsTheServicesLinesAndAnswersInItsStatus) {
  const std::string file = "echo 7/tcp\r\nkassa 5000/tcp # alt\r\nftp 21/tcp\nKASSA\n";
  WriteBytes(services_, file);
  std::string err, out;
  EXPECT_EQ(Run({"/query", "Kassa"}, &err, &out), kExitDone);
  EXPECT_EQ(out, std::string("kassa 5000/tcp # alt") + kTextLineEnd + "KASSA" + kTextLineEnd);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadBytes(services_), file);
  EXPECT_EQ(Run({"--QUERY", "kassandra"}, &err, &out), kExitNoLine);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
#ifdef _WIN32
  // Nobody redirected its output: nothing shown anywhere, and the status
  // still answers.
  EXPECT_EQ(Run({"/query", "Kassa"}, &err), kExitDone);
  EXPECT_EQ(Run({"/query", "kassandra"}, &err), kExitNoLine);
  EXPECT_EQ(err, "");
#endif
}

// Every form on a missing file: status 1, one line naming the file and
// why, nothing printed, nothing created (a kept file neither).
TEST_F(AppTest, AMissingFileIsReportedByEveryForm) {
  testing_util::fs::remove(services_);
  const std::string kept = dir_ / "kassa.kept";
  const std::vector<std::vector<std::string>> forms = {
      {"Kassa", "4711"},
      {"/remove", "Kassa"},
      {"/check", "Kassa", "4711"},
      {"/check", "/remove", "Kassa"},
      {"/query", "Kassa"},
      {"/keep", kept, "Kassa", "4711"},
      {"/keep", kept, "/remove", "Kassa"},
      {"/restore", kept, "Kassa"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form[0] + " " + form[1]);
    std::string err, out;
    EXPECT_EQ(Run(form, &err, &out), kExitFailed);
    EXPECT_EQ(err.rfind("Tarnivo: " + services_ + ": ", 0), 0u) << err;
    EXPECT_EQ(err.find(kTextLineEnd), err.size() - std::string(kTextLineEnd).size()) << "one line: " << err;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(testing_util::fs::exists(services_));
    EXPECT_FALSE(testing_util::fs::exists(kept));
  }
}

// Whatever is thrown from below, the run ends with a reason and status 1,
// and leaves the file and its directory as they were.
TEST_F(AppTest, ExceptionOtherThanAFileErrorFailsTheUpdate) {
  for (const auto fault : {FaultyFileSystem::Fault::kOutOfMemory, FaultyFileSystem::Fault::kOtherException}) {
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.FailAtFirst("copy range", fault);  // once the temporary file is there
    fs_ = &faulty;
    std::string err;

    EXPECT_EQ(Run({"Kassa", "4711"}, &err), kExitFailed);

    EXPECT_EQ(faulty.last_failed, "copy range");
    EXPECT_EQ(err, "Tarnivo: " + services_ + ": " +
                       (fault == FaultyFileSystem::Fault::kOutOfMemory ? std::string("out of memory")
                                                                       : "injected exception at copy range") +
                       kTextLineEnd);
    EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
    EXPECT_FALSE(testing_util::fs::exists(services_ + ".tmp"));
  }
}

TEST_F(AppTest, ForeignExceptionFailsTheUpdate) {
  FaultyFileSystem faulty(SystemFileSystem());
  faulty.FailAtFirst("copy range", FaultyFileSystem::Fault::kForeign);
  fs_ = &faulty;
  std::string err;
  EXPECT_EQ(Run({"Kassa", "4711"}, &err), kExitFailed);
  EXPECT_EQ(err, "Tarnivo: " + services_ + ": unexpected error" + kTextLineEnd);
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
  EXPECT_FALSE(testing_util::fs::exists(services_ + ".tmp"));
}

// The change stands where the directory could not be synced after it:
// the run is done, and warns that a power loss may still take it back.
TEST_F(AppTest, ADirectoryThatCannotBeSyncedIsAWarningOfADoneRun) {
  for (const bool removal : {false, true}) {
    WriteBytes(services_, "echo 7/tcp\nKassa 1/tcp\n");
    FaultyFileSystem faulty(SystemFileSystem());
    faulty.FailAtFirst("sync directory", FaultyFileSystem::Fault::kFileError);
    fs_ = &faulty;
    std::string err;

    EXPECT_EQ(Run(removal ? std::vector<std::string>{"/remove", "Kassa"} : std::vector<std::string>{"Kassa", "4711"},
                  &err),
              kExitDone);

    EXPECT_EQ(err, std::string("Tarnivo: warning: injected: fault at sync directory; the new file stands, but a power "
                               "loss may still bring back the old one") +
                       kTextLineEnd);
    EXPECT_EQ(ReadBytes(services_), AsText(removal ? "echo 7/tcp\n" : "echo 7/tcp\nKassa 4711/TCP\n"));
  }
}

TEST_F(AppTest, SystemDirectoryUnobtainableFailsTheUpdate) {
  OverrideSystemDirectoryForTesting("/" + std::string(600, 'd'));
  EXPECT_EQ(Run({"Kassa", "4711"}), kExitFailed);
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
}

// What callers test for: the numbers themselves.
TEST_F(AppTest, ExitStatusesAreTheDocumentedNumbers) {
  EXPECT_EQ(Run({"Kassa", "4711"}), 0);
  EXPECT_EQ(Run({"Kassa"}), 2);
  testing_util::fs::remove(services_);
  EXPECT_EQ(Run({"Kassa", "4711"}), 1);
  FailOleInitForTesting(true);
  EXPECT_EQ(Run({"Kassa", "4711"}), 3);
}

#ifdef _WIN32
// Where nobody sees the box, a failed start-up is reported instead, as an
// error event of its own: the event log test reads which one.
TEST_F(AppTest, FailedOleInitOnAStationNobodySeesIsReported) {
  const HWINSTA seen = GetProcessWindowStation();
  const HWINSTA unseen = CreateWindowStationA("tarnivo-test-unseen", 0, WINSTA_ALL_ACCESS, nullptr);
  ASSERT_NE(unseen, nullptr);
  ASSERT_TRUE(SetProcessWindowStation(unseen));
  FailOleInitForTesting(true);
  std::string err;
  const int status = Run({"Kassa", "4711"}, &err);
  SetProcessWindowStation(seen);
  CloseWindowStation(unseen);
  EXPECT_EQ(status, kExitStartupFailed);
  EXPECT_EQ(err, std::string("Tarnivo: ") + IDP_OLE_INIT_FAILED_TEXT + "\r\n");
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
}
#endif

#ifndef _WIN32
// An exception that leaves the run (out of memory where nothing could
// tell the file) ends it with the reason it is, and the failed run's
// status.
class EscapingApp : public CTarnivoApp {
 public:
  BOOL InitInstance() override { throw std::bad_alloc(); }
};

TEST(AppEnd, OutOfMemoryThatLeavesTheRunIsToldAsSuch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Out of the program's entry as out of main: nothing catches it.
  const auto entry = []() noexcept {
    EscapingApp app;
    AfxWinMain();
  };
  EXPECT_EXIT(entry(), testing::ExitedWithCode(kExitFailed), "^Tarnivo: out of memory\r?\n$");
}
#endif

TEST_F(AppTest, FailedOleInitShowsMessage100) {
  FailOleInitForTesting(true);
  std::string err;
  EXPECT_EQ(Run({"Kassa", "4711"}, &err), kExitStartupFailed);
  EXPECT_EQ(err, std::string("Tarnivo: ") + IDP_OLE_INIT_FAILED_TEXT + kTextLineEnd);
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
}

}  // namespace
