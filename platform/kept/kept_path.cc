#include "platform/kept/kept_path.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "platform/system/system.h"

namespace {

const char* RefusedAsWindowsPath(const std::string& path) {
  constexpr const char* kWhy = "is no plain path of a file (a device, a pipe, a stream or a '/' in it)";
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '?' && path[2] != '.') {
    return "is on a share, where nothing is kept: only on a local disk";
  }
  if (path.find('/') != std::string::npos) return kWhy;
  if (path.size() < 4 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\') {
    return kWhy;
  }
  for (std::size_t at = 3; at <= path.size();) {
    const std::size_t end = std::min(path.find('\\', at), path.size());
    std::string part = path.substr(at, end - at);
    if (part.find(':') != std::string::npos || part.empty() || part.back() == '.' || part.back() == ' ') return kWhy;
    // A device name stays one with an extension, and with blanks or dots
    // after it.
    part = part.substr(0, part.find('.'));
    while (!part.empty() && part.back() == ' ') part.pop_back();
    for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    bool device = std::find_if(std::begin(kDevices), std::end(kDevices),
                               [&](const char* name) { return part == name; }) != std::end(kDevices);
    // COM1 to COM9, LPT1 to LPT9, and COM0 and LPT0, as Windows names its
    // ports, and their superscript digits (code page 1252's B9, B2, B3),
    // which Windows takes as ports too.
    const auto port_digit = [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u >= '0' && u <= '9') || u == 0xB9 || u == 0xB2 || u == 0xB3;
    };
    device = device || (part.size() == 4 && (part.compare(0, 3, "COM") == 0 || part.compare(0, 3, "LPT") == 0) &&
                        port_digit(part[3]));
    if (device) return kWhy;
    at = end + 1;
  }
  return nullptr;
}


const char* RefusedAsPosixPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "not a whole path";
  const std::size_t slash = path.find_last_of('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "names no file";
  for (std::size_t at = 1; at < slash;) {
    const std::size_t end = path.find('/', at);
    const std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return "has . or .. in its path";
    at = end + 1;
  }
  return nullptr;
}

}  // namespace

PathStyle ThisSystemsPathStyle() { return kPathSeparator == '\\' ? PathStyle::kWindows : PathStyle::kPosix; }

const char* RefusedAsKeptPath(const std::string& path, PathStyle style) {
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) return "has a control character in it";
  }
  return style == PathStyle::kWindows ? RefusedAsWindowsPath(path) : RefusedAsPosixPath(path);
}
