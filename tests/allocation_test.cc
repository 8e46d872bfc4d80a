// Running out of memory at each allocation of the POSIX side's own calls:
// a program of its own, as it replaces the global allocator.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/fs/file_system.h"
#include "test_util.h"

namespace {
// The allocation that fails, counted from when it was set; 0: none does.
long g_fail_at = 0;
long g_count = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_at != 0 && ++g_count == g_fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using testing_util::TempDir;
using testing_util::WriteBytes;

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : testing_util::fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Each way of opening, out of memory at each of its allocations: it fails
// with nothing left open, or it gives a file that can be used and closed.
TEST(OutOfMemory, AtEachAllocationOfOpeningAFile) {
  TempDir dir;
  const std::string path = dir / "Services";
  WriteBytes(path, "kassa 1/tcp\r\n");
  FileSystem& fs = SystemFileSystem();
  const struct {
    const char* what;
    FileHandle (*open)(FileSystem&, const std::string&);
  } ways[] = {
      {"open", [](FileSystem& f, const std::string& p) { return f.OpenToReplace(p); }},
      {"open shared", [](FileSystem& f, const std::string& p) { return f.OpenToLook(p); }},
      {"create", [](FileSystem& f, const std::string& p) { return f.Create(p + ".tmp"); }},
  };
  for (const auto& way : ways) {
    int failed = 0;
    for (long at = 1; at < 50; ++at) {
      SCOPED_TRACE(std::string(way.what) + ", allocation " + std::to_string(at));
      const int descriptors = OpenDescriptors();
      g_count = 0;
      g_fail_at = at;
      bool out_of_memory = false;
      FileHandle file{};
      try {
        file = way.open(fs, path);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
      g_fail_at = 0;
      if (out_of_memory) {
        ++failed;
        EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor leaked";
        continue;
      }
      char byte;
      if (std::string(way.what) != "create") {
        EXPECT_EQ(fs.Read(file, 0, &byte, 1), 1u);
      }
      EXPECT_NO_THROW(fs.Close(file));
      EXPECT_EQ(OpenDescriptors(), descriptors);
      if (std::string(way.what) == "create") fs.Remove(path + ".tmp");
    }
    EXPECT_GT(failed, 0) << way.what << " allocates nothing";
  }
}

}  // namespace
