#include "platform/system/system.h"

namespace {
std::string g_override;
}  // namespace

std::string DirectoryOf(const std::string& path) {
  const std::size_t separator = path.rfind(kPathSeparator);
  if (separator == std::string::npos) return ".";
  // The root keeps its separator: "/", and on Windows "C:\", as "C:"
  // alone is the drive's current folder.
  const bool root = separator == 0 || (kPathSeparator == '\\' && separator == 2 && path[1] == ':');
  return path.substr(0, root ? separator + 1 : separator);
}

void OverrideSystemDirectoryForTesting(const std::string& dir) { g_override = dir; }

std::string SystemDirectory() { return g_override.empty() ? SystemDirectoryOfThisSystem() : g_override; }

std::string ServicesDatabaseFolder() { return g_override.empty() ? ServicesDatabaseFolderOfThisSystem() : ""; }

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}
