#include "platform/fs/file_system_sides.h"

#include <algorithm>
#include <memory>

#include "platform/base/io_size.h"
#include "platform/system/system.h"

std::vector<std::string> SpellingsInListing(const std::string& dir, char separator,
                                            const std::vector<std::string>& names,
                                            const std::function<bool(const std::function<void(const char*)>&)>& list) {
  std::vector<std::string> found = names;
  std::vector<std::vector<std::string>> matches(names.size());
  const bool listed = list([&](const char* listed_name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (SameIgnoringAsciiCase(names[i], listed_name)) matches[i].emplace_back(listed_name);
    }
  });
  if (!listed) return found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string>& m = matches[i];
    // As spelt, where it stands so; else the one other spelling.
    if (m.empty() || std::find(m.begin(), m.end(), names[i]) != m.end()) continue;
    if (m.size() > 1) {
      std::sort(m.begin(), m.end());
      std::string all;
      for (const std::string& one : m) all += (all.empty() ? "" : ", ") + one;
      throw CFileException(dir + separator + names[i], "several names differ only in case: " + all);
    }
    found[i] = m.front();
  }
  return found;
}

void CopyRangeThroughBuffer(FileSystem& fs, FileHandle from, std::uint64_t offset, std::uint64_t size,
                            FileHandle to, const std::string& from_path) {
  const std::unique_ptr<char[]> chunk(new char[kIoPieceBytes]);
  while (size > 0) {
    const std::size_t n =
        fs.Read(from, offset, chunk.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, kIoPieceBytes)));
    if (n == 0) throw CFileException(from_path, "shorter than it was");
    fs.Write(to, chunk.get(), n);
    offset += n;
    size -= n;
  }
}

void SyncPutBackName(FileSystem& fs, const std::string& to) {
  try {
    fs.SyncDirectory(to);
  } catch (const CFileException&) {
  }
}
