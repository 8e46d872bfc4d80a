#include "platform/system/system.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/file_exception.h"

const char kPathSeparator = '/';

namespace {
std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

const char kSystemDirectoryOrigin[] =
    "$TARNIVO_SYSTEM_DIR, else $WINEPREFIX/drive_c/windows/system32, else\n"
    "$HOME/.wine/drive_c/windows/system32";

// There is no Windows here: an explicit directory, or the Wine prefix's.
std::string SystemDirectoryOfThisSystem() {
  std::string dir = FromEnvironment("TARNIVO_SYSTEM_DIR");
  if (dir.empty()) {
    std::string prefix = FromEnvironment("WINEPREFIX");
    if (prefix.empty()) {
      const std::string home = FromEnvironment("HOME");
      if (home.empty()) {
        throw CFileException("system directory",
                             "neither TARNIVO_SYSTEM_DIR, WINEPREFIX nor HOME is set");
      }
      prefix = home + "/.wine";
    }
    dir = prefix + "/drive_c/windows/system32";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() + 1 > kSystemDirectoryBufferSize) {
    throw CFileException(dir.substr(0, 64) + "...", "system directory path too long");
  }
  return dir;
}

// No registry here; a Wine prefix's is Wine's to read.
std::string ServicesDatabaseFolderOfThisSystem() { return ""; }

const char kTextLineEnd[] = "\n";

// The files are Windows' own, so their names compare as Windows compares
// them in code page 1252, as CharUpperBuffA does there.
void UpperCase(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    unsigned char upper = c;
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
      upper = static_cast<unsigned char>(c - 0x20);  // a-z, a-grave to thorn but the division sign
    } else if (c == 0x9A || c == 0x9C || c == 0x9E) {
      upper = static_cast<unsigned char>(c - 0x10);  // s, oe and z with caron or ligature
    } else if (c == 0xFF) {
      upper = 0x9F;  // y with diaeresis
    }
    data[i] = static_cast<char>(upper);
  }
}

namespace {

class PosixClock : public Clock {
 public:
  std::uint64_t NowMilliseconds() override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  }
  void Sleep(unsigned milliseconds) override {
    timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

std::uint64_t RunSeed() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_sec) * 1000000000u ^
         static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

// All of `text` to descriptor `fd`; false where it would not take it.
bool WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Nowhere else to say it where standard error is gone.
void WriteStandardError(std::string_view text) { WriteAllTo(STDERR_FILENO, text); }

bool WriteStandardOutput(std::string_view text) { return WriteAllTo(STDOUT_FILENO, text); }
