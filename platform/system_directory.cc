#include "platform/system_directory.h"

namespace {
std::string g_override;
}  // namespace

// This system's own, in system_directory-posix.cc and system_directory-win32.cc.
std::string SystemDirectoryOfThisSystem();

void OverrideSystemDirectoryForTesting(const std::string& dir) { g_override = dir; }

std::string SystemDirectory() { return g_override.empty() ? SystemDirectoryOfThisSystem() : g_override; }
