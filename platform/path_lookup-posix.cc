#include "platform/path_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/file_exception.h"

namespace {

bool SameIgnoringAsciiCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

std::string FindEntry(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::lstat((dir + "/" + name).c_str(), &st) == 0) return name;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return name;  // the open that follows tells why
  std::vector<std::string> matches;
  while (const dirent* entry = ::readdir(listing)) {
    if (SameIgnoringAsciiCase(name, entry->d_name)) matches.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  if (matches.empty()) return name;
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end());
    std::string names;
    for (const std::string& m : matches) names += (names.empty() ? "" : ", ") + m;
    throw CFileException(dir + "/" + name, "several names differ only in case: " + names);
  }
  return matches.front();
}
