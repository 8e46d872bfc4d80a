// A text file read and written line by line through the file seam, with
// buffers of its own so that every byte (NUL, 0x1A) passes through. Lines
// are read in pieces, so that a line of any length costs no more memory
// than the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // Large enough that a big file costs few system calls.
  static constexpr std::size_t kDefaultBufferSize = 256 * 1024;
  // The smallest buffer that can tell a CR LF from a lone CR.
  static constexpr std::size_t kMinimumBufferSize = 2;

  // modeRead opens an existing file held for exclusive use; modeCreate |
  // modeWrite creates it afresh. Throws CFileException.
  CStdioFile(FileSystem& fs, const std::string& path, unsigned flags,
             std::size_t buffer_size = kDefaultBufferSize);
  // Closes a file still open; an error here, of whatever kind, is dropped,
  // as the file is abandoned anyway.
  ~CStdioFile();
  CStdioFile(const CStdioFile&) = delete;
  CStdioFile& operator=(const CStdioFile&) = delete;

  // A line that fits the buffer is read as one piece; a longer one as
  // several, the last of which ends it.
  struct Piece {
    std::string_view text;  // without the line end
    bool ends_line;
  };
  // The next piece; false at the end of the file. The view holds until the
  // next call.
  bool ReadPiece(Piece& piece) {
    // Most lines lie whole in the buffer.
    if (at_line_start_) {
      const char* start = buffer_.get() + begin_;
      if (const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_))) {
        line_offset_ = Position();
        TakeLine(start, lf, piece);
        return true;
      }
    }
    return ReadPieceFromFile(piece);
  }
  // After a piece that ended its line, how it ended: "\n", "\r\n", or ""
  // for a last line without a line feed. A CR directly before the LF
  // belongs to the line end.
  std::string_view LineEnd() const { return std::string_view(&"\r\n"[2 - line_end_size_], line_end_size_); }
  // Where in the file the line of the last piece starts.
  std::uint64_t LineOffset() const { return line_offset_; }
  // Where the next piece starts.
  std::uint64_t Position() const { return buffer_offset_ + begin_; }
  // Reads on from `offset`, where a line starts.
  void SeekToLine(std::uint64_t offset);

  // Writes the first `size` bytes of `from` as they are.
  void CopyPrefix(CStdioFile& from, std::uint64_t size);
  void Write(std::string_view text);
  // Writes `text` and the line end that LineEndAfter gives it.
  void WriteLine(std::string_view text) {
    const std::string_view line_end = LineEndAfter(!text.empty() && text.back() == '\r');
    // Most lines fit what is left of the buffer: one copy, no calls.
    if (text.size() + line_end.size() > size_ - end_) return WriteLineInParts(text, line_end);
    char* to = buffer_.get() + end_;
    std::memcpy(to, text.data(), text.size());
    to += text.size();
    to[0] = line_end[0];
    if (line_end.size() == 2) to[1] = line_end[1];
    end_ += text.size() + line_end.size();
  }
  // The text line end, or CR LF where a line ends in CR and a bare LF
  // would read back as one with it, losing the CR.
  static std::string_view LineEndAfter(bool ends_in_cr) {
    return ends_in_cr ? kLineEndAfterCr : kLineEnd;
  }
  // Hands what is buffered to the system, then puts it on the disk.
  void Sync();
  void Close();
  // Lets go of the file without writing what is buffered; errors are
  // dropped, as the file is given up.
  void Abandon();

  FileId m_hFile = kNoFile;

 private:
  static const std::string_view kLineEnd;
  static const std::string_view kLineEndAfterCr;

  // Gives out the rest of the line from `start` to the LF at `lf`.
  void TakeLine(const char* start, const char* lf, Piece& piece) {
    std::size_t size = static_cast<std::size_t>(lf - start);
    begin_ += size + 1;
    line_end_size_ = 1;
    if (size > 0 && start[size - 1] == '\r') {
      --size;
      line_end_size_ = 2;
    }
    piece.text = std::string_view(start, size);
    piece.ends_line = at_line_start_ = true;
  }
  void WriteLineInParts(std::string_view text, std::string_view line_end);
  // The rest of ReadPiece: a line that goes on past what is buffered.
  bool ReadPieceFromFile(Piece& piece);
  // Keeps what is unread at the front of the buffer and reads on after it;
  // false at the end of the file.
  bool Refill();
  void Flush();

  FileSystem& fs_;
  std::string m_strFileName;
  bool writing_;
  const std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // reading: next unread byte
  std::size_t end_ = 0;    // reading: end of data; writing: bytes buffered
  std::uint64_t buffer_offset_ = 0;  // reading: where in the file the buffer starts
  std::uint64_t line_offset_ = 0;
  bool at_line_start_ = true;
  unsigned char line_end_size_ = 0;
};
