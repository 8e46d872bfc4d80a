// What the tests of kept lines share: where they keep them, and a keep
// and a restore as one step each.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "forms_util.h"
#include "services/services_file.h"
#include "test_util.h"

namespace keep_restore_util {
using testing_util::Restore;
using testing_util::Update;

using testing_util::ReadBytes;
using testing_util::TempDir;
using testing_util::WriteBytes;
namespace stdfs = testing_util::fs;

// Where a test keeps the lines: a folder of its own beside the services
// file, as nothing of a run's is kept in the services file's folder.
inline std::string InKeptFolder(const TempDir& dir, const char* name) {
  stdfs::create_directories(dir.path() / "kept");
  return (dir.path() / "kept" / name).string();
}

// A kept file as a run of this user's leaves it: its own, only it may write.
inline void PlaceKeptFile(const std::string& kept, const std::string& bytes) {
  WriteBytes(kept, bytes);
#ifndef _WIN32
  chmod(kept.c_str(), 0600);
#endif
}

// Gives Kassa port 4711 in place of its old line "kassa 5000/tcp", the
// old line kept at `kept`.
inline void UpdateKeeping(const std::string& path, const std::string& kept) {
  WriteBytes(path, "kassa 5000/tcp\r\n");
  ChangeOptions options;
  options.keep = KeptFile{kept};
  ASSERT_TRUE(Update(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, Port{"4711"}, options).ok);
}

// Restores `path` from a kept file of Kassa's placed at `kept`, holding
// `bytes`.
inline RunResult RestoreFrom(const std::string& path, const std::string& kept, const std::string& bytes) {
  PlaceKeptFile(kept, bytes);
  return Restore(ServicesFile(SystemFileSystem(), path), ServiceName{"Kassa"}, KeptFile{kept});
}

// What stands beside the services file; the kept folder aside.
inline std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    if (entry.path().filename() != "kept") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace keep_restore_util
