#include "platform/files/piece_reader.h"

#include <algorithm>

PieceReader::PieceReader(CFile& file, std::size_t buffer_size)
    : file_(file), size_(std::max(buffer_size, kMinimumBufferSize)), buffer_(new char[size_]) {}

bool PieceReader::ReadFromFile(Piece& piece) {
  if (at_line_start_) line_start_ = Position();
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const std::size_t left = end_ - begin_;
    if (const char* lf = static_cast<const char*>(std::memchr(start, '\n', left))) {
      TakeLine(start, lf, piece);
      return true;
    }
    if (left == size_) {
      // The line goes on past a full buffer: give out what there is, but
      // for a CR at its end, which may yet turn out to start a CR LF; it
      // stays in the buffer for the next piece.
      const std::size_t size = start[left - 1] == '\r' ? left - 1 : left;
      begin_ += size;
      piece.text = std::string_view(start, size);
      piece.ends_line = at_line_start_ = false;
      return true;
    }
    if (!Refill()) break;
  }
  // The end of the file.
  if (begin_ == end_ && at_line_start_) return false;
  piece.text = std::string_view(buffer_.get() + begin_, end_ - begin_);
  begin_ = end_;
  line_end_ = LineEnd::kNone;
  piece.ends_line = at_line_start_ = true;
  return true;
}

bool PieceReader::Refill() {
  const std::size_t left = end_ - begin_;
  if (begin_ > 0 && left > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, left);
  buffer_offset_ += begin_;
  begin_ = 0;
  end_ = left;
  const std::size_t read = file_.Read(buffer_offset_ + end_, buffer_.get() + end_, size_ - end_);
  end_ += read;
  return read != 0;
}

void PieceReader::SeekToLine(std::uint64_t offset) {
  at_line_start_ = true;
  if (offset >= buffer_offset_ && offset <= buffer_offset_ + end_) {
    begin_ = static_cast<std::size_t>(offset - buffer_offset_);
    return;
  }
  buffer_offset_ = offset;
  begin_ = end_ = 0;
}
