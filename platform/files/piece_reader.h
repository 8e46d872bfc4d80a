// A text file's lines read in pieces no longer than a buffer, so that a
// line of any length costs no more memory than that. Every byte but the
// line end passes through as it is (NUL, 0x1A, a lone CR).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/files/file.h"

class PieceReader {
 public:
  // Large enough that a big file costs few system calls.
  static constexpr std::size_t kDefaultBufferSize = 256 * 1024;
  // The smallest buffer that can tell a CR LF from a lone CR.
  static constexpr std::size_t kMinimumBufferSize = 2;

  // How a line ended: at the end of the file without a LF, with a LF, or
  // with CR LF (a CR directly before the LF belongs to the line end).
  enum class LineEnd : unsigned char { kNone, kLf, kCrLf };

  // A line that fits the buffer is one piece; a longer one several, the
  // last of which ends it.
  struct Piece {
    std::string_view text;  // without the line end
    bool ends_line;
  };

  PieceReader(CFile& file, std::size_t buffer_size = kDefaultBufferSize);

  // The next piece; false at the end of the file. The view holds until
  // the next call.
  bool Read(Piece& piece) {
    // Most lines lie whole in the buffer.
    if (at_line_start_) {
      const char* start = buffer_.get() + begin_;
      if (const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_))) {
        line_start_ = Position();
        TakeLine(start, lf, piece);
        return true;
      }
    }
    return ReadFromFile(piece);
  }
  // After a piece that ended its line: how it ended.
  LineEnd line_end() const { return line_end_; }
  // Where in the file the line of the last piece starts.
  std::uint64_t LineStart() const { return line_start_; }
  // Where the next piece starts.
  std::uint64_t Position() const { return buffer_offset_ + begin_; }
  // Reads on from `offset`, where a line starts.
  void SeekToLine(std::uint64_t offset);

 private:
  // Gives out the rest of the line from `start` to the LF at `lf`.
  void TakeLine(const char* start, const char* lf, Piece& piece) {
    std::size_t size = static_cast<std::size_t>(lf - start);
    begin_ += size + 1;
    line_end_ = LineEnd::kLf;
    if (size > 0 && start[size - 1] == '\r') {
      --size;
      line_end_ = LineEnd::kCrLf;
    }
    piece.text = std::string_view(start, size);
    piece.ends_line = at_line_start_ = true;
  }
  // The rest of Read: a line that goes on past what is buffered.
  bool ReadFromFile(Piece& piece);
  // Keeps what is unread at the front of the buffer and reads on after it;
  // false at the end of the file.
  bool Refill();

  CFile& file_;
  const std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;            // the next unread byte
  std::size_t end_ = 0;              // the end of what was read
  std::uint64_t buffer_offset_ = 0;  // where in the file the buffer starts
  std::uint64_t line_start_ = 0;
  bool at_line_start_ = true;
  LineEnd line_end_ = LineEnd::kNone;
};
