// Temporary directories, whole-file reads and writes, and stand-ins for
// the system's calls, for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include <vector>

#include "platform/system/system.h"
#include "services/service_entry.h"

namespace testing_util {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (;;) {
      path_ = fs::temp_directory_path() / ("tarnivo-test-" + std::to_string(random()));
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `text` with each "\n" as the services file's text line end, CR LF.
inline std::string AsText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The file's lines by the reader's rule: a LF ends one, a CR before it
// belongs to the line end, a last line may have none.
inline std::vector<std::string> LinesOf(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string::npos) lf = bytes.size();
    std::string line = bytes.substr(at, lf - at);
    if (lf < bytes.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = lf + 1;
  }
  return lines;
}

// `bytes` as a run writes them: every line ended by CR LF.
inline std::string WithCrLf(const std::string& bytes) {
  std::string out;
  for (const std::string& line : LinesOf(bytes)) out += line + "\r\n";
  return out;
}

// Kept lines, as a run that keeps them writes them, that put the entry
// `kassa 1/tcp # kept` back at a file's end (none followed it), kept by a
// change that left the service's lines as a services file of the bytes
// `now` holds them (keep_restore_test.cc).
std::string KeptEntry(const std::string& now);

// `bytes` with CR, LF and other control bytes spelt out, for messages.
inline std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Time that passes only when slept, so that waits take no time in tests;
// records each sleep.
class FakeClock : public Clock {
 public:
  std::uint64_t NowMilliseconds() override { return now_; }
  void Sleep(unsigned milliseconds) override {
    sleeps.push_back(milliseconds);
    now_ += milliseconds;
  }
  std::vector<unsigned> sleeps;

 private:
  std::uint64_t now_ = 1000;
};

// Runs `look` on a fresh services file of each kind a check tells apart
// (in place, to change, empty), for the update's check and the removal's
// (no port).
template <typename Look>
void ForEachCheckOfAFile(Look look) {
  for (const char* content : {"Kassa 4711/TCP\r\n", "kassa 1/tcp\n", ""}) {
    for (const bool removal : {false, true}) {
      ::testing::ScopedTrace trace(__FILE__, __LINE__, std::string(content) + (removal ? ", removal" : ", update"));
      TempDir dir;
      const std::string path = dir / "Services";
      WriteBytes(path, content);
      look(path, removal ? std::nullopt : std::optional<std::string>("4711"));
    }
  }
}

// The order a recorded run of the replacement keeps, its calls each "name
// file": what was written (`write`) is closed (`close`) before it is put
// in place (`put`), and each name given (a call named in `gives`) is
// synced (`sync`) before the file is next held (`hold`). Reports what
// breaks that order, and gives, by call number from 1, the calls between a
// name given and the next hold: they only make it durable or tidy up.
struct ReplacementCalls {
  std::vector<std::string> gives;
  std::string put, write, close, hold, sync;
};
inline std::vector<bool> CheckReplacementOrder(const std::vector<std::string>& calls, const ReplacementCalls& the) {
  std::vector<bool> tidying(calls.size() + 1, false);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto at = calls.begin() + static_cast<std::ptrdiff_t>(i);
    if (calls[i] == the.put) {
      const auto written = std::find(std::make_reverse_iterator(at), calls.rend(), the.write);
      const auto closed = std::find(std::make_reverse_iterator(at), written, the.close);
      EXPECT_NE(closed, written) << "call " << i + 1 << ": put in place before it was closed";
    }
    const std::string name = calls[i].substr(0, calls[i].rfind(' '));
    if (std::find(the.gives.begin(), the.gives.end(), name) == the.gives.end()) continue;
    const auto next_hold = std::find(at, calls.end(), the.hold);
    EXPECT_NE(std::find(at, next_hold, the.sync), next_hold) << "call " << i + 1 << ", " << calls[i] << ", is not synced";
    for (std::size_t n = i + 2; n <= static_cast<std::size_t>(next_hold - calls.begin()); ++n) tidying[n] = true;
  }
  return tidying;
}

// Puts `stand_ins` in a side's table of system calls for as long as it
// lives, and the system's own back however the test that made it ends: a
// failed ASSERT returns from the middle of it, and every later test would
// run on the stand-ins.
template <typename Table>
class StandInCalls {
 public:
  StandInCalls(Table& table, const Table& real, const Table& stand_ins) : table_(table), real_(real) {
    table_ = stand_ins;
  }
  ~StandInCalls() { table_ = real_; }
  StandInCalls(const StandInCalls&) = delete;
  StandInCalls& operator=(const StandInCalls&) = delete;

 private:
  Table& table_;
  const Table& real_;
};

// A sweep's stand-ins in a side's table, and `faults` as what they answer
// by (in `current`), for as long as it lives.
template <typename Table, typename Faults>
class StandInsAnswering {
 public:
  StandInsAnswering(Table& table, const Table& real, const Table& stand_ins, Faults*& current, Faults& faults)
      : calls_(table, real, stand_ins), current_(current) {
    current_ = &faults;
  }
  ~StandInsAnswering() { current_ = nullptr; }
  StandInsAnswering(const StandInsAnswering&) = delete;
  StandInsAnswering& operator=(const StandInsAnswering&) = delete;

 private:
  const StandInCalls<Table> calls_;
  Faults*& current_;
};

}  // namespace testing_util

// A check's port from a table's text, none for a removal's check.
inline std::optional<Port> PortIfAny(const std::optional<std::string>& port) {
  return port.has_value() ? std::optional<Port>(Port{*port}) : std::nullopt;
}
