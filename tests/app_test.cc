#include "app/tarnivo_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/startup.h"
#include "resources/strings.h"
#include "test_util.h"

namespace {

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_util::fs::create_directories(dir_.path() / "drivers" / "etc");
    WriteBytes(services_, "echo 7/tcp\n");
    setenv("TARNIVO_SYSTEM_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARNIVO_SYSTEM_DIR");
    FailOleInitForTesting(false);
  }

  // Runs the application on `args` and returns its exit status; `err`
  // gets what it wrote to standard error.
  int Run(std::vector<std::string> args, std::string* err = nullptr) {
    args.insert(args.begin(), "tarnivo");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    SetArguments(static_cast<int>(args.size()), argv.data());
    CTarnivoApp app;
    ::testing::internal::CaptureStderr();
    const int status = AfxWinMain();
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return status;
  }

  TempDir dir_;
  const std::string services_ = (dir_.path() / "drivers" / "etc" / "Services").string();
};

TEST_F(AppTest, UpdatesSilently) {
  std::string err;
  EXPECT_EQ(Run({"Kassa", "4711"}, &err), kExitUpdated);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\nKassa 4711/TCP\n");
}

TEST_F(AppTest, WrongCommandLineShowsUsageAndTouchesNothing) {
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"Kassa"}, {"Kassa", "4711", "extra"},
      {"", "4711"}, {"Kassa Neu", "4711"}, {"#x", "1"}, {"Kassa", "47\r\n11"},
  };
  for (const auto& args : command_lines) {
    std::string err;
    EXPECT_EQ(Run(args, &err), kExitRefused) << args.size();
    EXPECT_EQ(err, "Tarnivo: Syntax Tarnivo.exe <ServiceName> <Portnummer>\n");
    EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
  }
}

TEST_F(AppTest, FailedUpdateIsReported) {
  testing_util::fs::remove(services_);
  std::string err;
  EXPECT_EQ(Run({"Kassa", "4711"}, &err), kExitUpdateFailed);
  EXPECT_EQ(err.rfind("Tarnivo: " + services_ + ": ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

TEST_F(AppTest, SystemDirectoryUnobtainableFailsTheUpdate) {
  unsetenv("TARNIVO_SYSTEM_DIR");
  const std::string long_dir = "/" + std::string(600, 'd');
  setenv("TARNIVO_SYSTEM_DIR", long_dir.c_str(), 1);
  EXPECT_EQ(Run({"Kassa", "4711"}), kExitUpdateFailed);
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
}

TEST_F(AppTest, FailedOleInitShowsMessage100) {
  FailOleInitForTesting(true);
  std::string err;
  EXPECT_EQ(Run({"Kassa", "4711"}, &err), kExitStartupFailed);
  EXPECT_EQ(err, std::string("Tarnivo: ") + IDP_OLE_INIT_FAILED_TEXT + "\n");
  EXPECT_EQ(ReadBytes(services_), "echo 7/tcp\n");
}

}  // namespace
