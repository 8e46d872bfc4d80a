// A text file read and written one line at a time through the file seam,
// with buffers of its own so that every byte (NUL, 0x1A) passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"

class CFile {
 public:
  enum OpenFlags : unsigned {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeCreate = 0x1000,
  };
};

class CStdioFile {
 public:
  // modeRead opens an existing file held for exclusive use; modeCreate |
  // modeWrite creates it afresh. Throws CFileException.
  CStdioFile(FileSystem& fs, const std::string& path, unsigned flags);
  // Closes a file still open; an error here is dropped, as the file is
  // abandoned anyway.
  ~CStdioFile();
  CStdioFile(const CStdioFile&) = delete;
  CStdioFile& operator=(const CStdioFile&) = delete;

  // The next line without its line end (LF, or CR LF); false at the end.
  // The view holds until the next call.
  bool ReadString(std::string_view& line);
  // The line end that ended the last line read: "\n", "\r\n", or "" for a
  // last line without one.
  std::string_view LineEnd() const { return line_end_; }
  // Where in the file the last line read starts.
  std::uint64_t LineOffset() const { return line_offset_; }
  // Reads from the start again.
  void SeekToBegin();
  // Copies the next `size` bytes to `out` as they are; line reading goes
  // on after them.
  void CopyTo(CStdioFile& out, std::uint64_t size);

  // Writes `text` and the line end that LineEndAfter gives it.
  void WriteLine(std::string_view text);
  // The text line end, or CR LF where a line ends in CR and a bare LF
  // would read back as one with it, losing the CR.
  static std::string_view LineEndAfter(std::string_view text);
  // Hands what is buffered to the system, then puts it on the disk.
  void Sync();
  void Close();

  FileId m_hFile = kNoFile;

 private:
  // Reads the next buffer full; false at the end of the file.
  bool Refill();
  void Put(const char* data, std::size_t size);
  void Flush();

  FileSystem& fs_;
  std::string m_strFileName;
  bool writing_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // reading: next unread byte
  std::size_t end_ = 0;    // reading: end of data; writing: bytes buffered
  std::uint64_t buffer_offset_ = 0;  // reading: where in the file the buffer starts
  std::uint64_t line_offset_ = 0;
  std::string spill_;      // reading: a line that crosses the buffer's end
  std::string_view line_end_;
};
