// A text file read and written one line at a time through the file seam,
// with buffers of its own so that every byte (NUL, 0x1A) passes through.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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
  bool ReadString(std::string& line);
  // Writes `text`, each "\n" as the text line end.
  void WriteString(const std::string& text);
  // Hands what is buffered to the system, then puts it on the disk.
  void Sync();
  void Close();

  const std::string& GetFilePath() const { return m_strFileName; }

  FileId m_hFile = kNoFile;

 private:
  void Put(const char* data, std::size_t size);
  void Flush();

  FileSystem& fs_;
  std::string m_strFileName;
  bool writing_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // reading: next unread byte
  std::size_t end_ = 0;    // reading: end of data; writing: bytes buffered
  char last_ = 0;          // writing: the last byte put
};
