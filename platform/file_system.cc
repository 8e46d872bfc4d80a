/*
 * Copies a byte range between open files in pieces, reading by offset and appending to the target.
 */
#include "platform/file_system.h"

#include <algorithm>
#include <memory>

void CopyRangeThroughBuffer(FileSystem& fs, FileId from, std::uint64_t offset, std::uint64_t size,
                            FileId to, const std::string& from_path) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::unique_ptr<char[]> chunk(new char[kChunk]);
  while (size > 0) {
    const std::size_t n =
        fs.Read(from, offset, chunk.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk)));
    // A source that ends early reads 0 bytes; without the throw, size would never shrink and the
    // loop never end.
    if (n == 0) throw CFileException(from_path, "shorter than it was");
    fs.Write(to, chunk.get(), n);
    offset += n;
    size -= n;
  }
}
