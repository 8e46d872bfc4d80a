// Updates one services file of arbitrary content for an arbitrary service
// and checks the result against the rule, written here a second time in
// the plainest way: other lines byte for byte and in order, the service's
// lines replaced or dropped, and a second update changing nothing; the
// check before it answers whether the update changes a byte. A UTF-8 byte
// order mark stays first; a file in UTF-16 is refused.
//
// Input: one byte for the read chunk size (its low six bits) and the line
// buffer's size (its high two), then the name, a LF, the port, a LF, and
// the file's content. An empty port, which the command line refuses for
// an update, asks for the removal of the service instead.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../cp1252_capitals.h"
#include "../forms_util.h"
#include "memory_file_system.h"
#include "services/service_entry.h"
#include "services/services_file.h"

using testing_util::Check;
using testing_util::Remove;
using testing_util::Update;

namespace {

std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t lf = content.find('\n', start);
    if (lf == std::string::npos) lf = content.size();
    std::string line = content.substr(start, lf - start);
    if (lf < content.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// Code page 1252's capitals, from the pairs written out on their own.
std::string Upper(std::string s) {
  static const auto capitals = [] {
    std::array<unsigned char, 256> table;
    for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
    for (const auto& pair : kCp1252Capitals) table[pair[0]] = pair[1];
    return table;
  }();
  for (char& ch : s) ch = static_cast<char>(capitals[static_cast<unsigned char>(ch)]);
  return s;
}

// From the smallest the reader takes to the one the program uses.
constexpr std::size_t kBufferSizes[] = {2, 5, 16, 256 * 1024};

const char kWhite[] = " \t\n\v\f\r";

// `removal`: the service's lines all go, nothing is appended, and a file
// without any is left byte for byte.
std::string Expected(const std::string& content, const std::string& name, const std::string& port,
                     bool removal) {
  // Every line written ends in CR LF, as on Windows; a CR of its own at
  // the end of a line stays in it.
  const std::string entry = removal ? "" : name + " " + port + "/TCP\r\n";
  std::string out;
  bool written = false;
  bool service_seen = false;
  for (const std::string& line : Lines(content)) {
    const std::size_t begin = line.find_first_not_of(kWhite);
    const std::size_t field_end =
        begin == std::string::npos ? std::string::npos : line.find_first_of(std::string(kWhite) + "#", begin);
    const std::string field = begin == std::string::npos ? "" : line.substr(begin, field_end - begin);
    if (Upper(field) != Upper(name)) {
      out += line + "\r\n";
      continue;
    }
    service_seen = true;
    const std::size_t end = line.find_last_not_of(kWhite);
    if (line.substr(begin, end - begin + 1).find(' ') != std::string::npos) {
      out += entry;
      written = true;
    }
  }
  if (removal && !service_seen) return content;
  if (!written) out += entry;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t name_end = input.find('\n');
  if (name_end == std::string::npos) return 0;
  const std::size_t port_end = input.find('\n', name_end + 1);
  if (port_end == std::string::npos) return 0;
  const std::string name = input.substr(0, name_end);
  const std::string port = input.substr(name_end + 1, port_end - name_end - 1);
  const std::string content = input.substr(port_end + 1);
  const bool removal = port.empty();
  // The command line refuses these before any update.
  if (!IsValidServiceName(name) || (!removal && !IsValidPort(port))) return 0;
  const auto run = [&](MemoryFileSystem& fs, const std::string& path, const RunOptions& options) {
    return removal ? Remove(ServicesFile(fs, path), ServiceName{name}, options)
                   : Update(ServicesFile(fs, path), ServiceName{name}, Port{port}, options);
  };

  MemoryFileSystem fs(1 + data[0] % 64);
  RunOptions options;
  options.buffer_size = kBufferSizes[data[0] >> 6];
  const std::string path = "sys/drivers/etc/Services";
  fs.files[path] = content;

  // UTF-16 is refused by every form, and left as it is.
  const auto refused_as_utf16 = [&](const std::string& file) {
    if (file.compare(0, 2, "\xFF\xFE") != 0 && file.compare(0, 2, "\xFE\xFF") != 0) return false;
    if (Check(ServicesFile(fs, path), ServiceName{name}, std::nullopt, options).answer != CheckResult::kCannotTell)
      std::abort();
    if (run(fs, path, options).ok || fs.files[path] != file || fs.files.size() != 1) std::abort();
    return true;
  };
  if (refused_as_utf16(content)) return 0;
  // A UTF-8 byte order mark stays first, and the rule holds after it.
  const auto expected = [&](const std::string& file) {
    const std::string mark = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? file.substr(0, 3) : "";
    return mark + Expected(file.substr(mark.size()), name, port, removal);
  };

  // The check's answer is whether the run that follows changes a byte.
  const CheckResult look = Check(ServicesFile(fs, path), ServiceName{name},
                                 removal ? std::nullopt : std::optional<Port>(Port{port}), options);
  if (look.answer == CheckResult::kCannotTell) std::abort();
  if (fs.files[path] != content || fs.files.size() != 1) std::abort();

  if (!run(fs, path, options).ok) std::abort();
  const std::string once = fs.files[path];
  if ((once != content) != (look.answer == CheckResult::kWouldChange)) std::abort();
  if (once != expected(content)) std::abort();
  if (fs.files.count(path + ".tmp") != 0) std::abort();

  // A second run changes nothing, but where the first brought a line that
  // begins with a byte order mark to the file's start: then the rule holds
  // after it, or UTF-16's refusal, as on any file.
  if (refused_as_utf16(once)) return 0;
  if (!run(fs, path, options).ok) std::abort();
  const std::string twice = fs.files[path];
  if (twice != expected(once)) std::abort();
  if (twice != once && once.compare(0, 3, "\xEF\xBB\xBF") != 0) std::abort();
  const bool in_place = expected(twice) == twice;
  if ((Check(ServicesFile(fs, path), ServiceName{name}, removal ? std::nullopt : std::optional<Port>(Port{port}),
             options)
           .answer == CheckResult::kInPlace) != in_place) {
    std::abort();
  }
  return 0;
}
