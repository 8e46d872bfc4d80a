#include "platform/stdio_file.h"

#include <algorithm>
#include <cstring>


// Windows' own text line end, whichever system writes the file: the files
// are Windows', and both builds leave the same bytes.
const std::string_view CStdioFile::kLineEnd = "\r\n";
const std::string_view CStdioFile::kLineEndAfterCr = kLineEnd;

CStdioFile::CStdioFile(FileSystem& fs, const std::string& path, unsigned flags,
                       std::size_t buffer_size)
    : fs_(fs), m_strFileName(path), writing_((flags & CFile::modeWrite) != 0),
      size_(std::max(buffer_size, kMinimumBufferSize)), buffer_(new char[size_]) {
  if (writing_) {
    m_hFile = fs_.Create(path);
  } else {
    m_hFile = fs_.Open(path);
    try {
      fs_.Lock(m_hFile, path);
    } catch (...) {
      FileId file = m_hFile;
      m_hFile = kNoFile;
      try { fs_.Close(file); } catch (...) {}
      throw;
    }
  }
}

CStdioFile::~CStdioFile() { Abandon(); }

void CStdioFile::Abandon() {
  if (m_hFile == kNoFile) return;
  const FileId file = m_hFile;
  m_hFile = kNoFile;
  end_ = 0;
  try {
    fs_.Close(file);
  } catch (...) {
  }
}

bool CStdioFile::ReadPieceFromFile(Piece& piece) {
  if (at_line_start_) line_offset_ = Position();
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const std::size_t left = end_ - begin_;
    if (const char* lf = static_cast<const char*>(std::memchr(start, '\n', left))) {
      TakeLine(start, lf, piece);
      return true;
    }
    if (left == size_) {
      // The line goes on past a full buffer: give out what there is, but
      // for a CR at its end, which may yet turn out to start a CR LF.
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
  line_end_size_ = 0;
  piece.ends_line = at_line_start_ = true;
  return true;
}

bool CStdioFile::Refill() {
  const std::size_t left = end_ - begin_;
  if (begin_ > 0 && left > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, left);
  buffer_offset_ += begin_;
  begin_ = 0;
  end_ = left;
  const std::size_t read = fs_.Read(m_hFile, buffer_offset_ + end_, buffer_.get() + end_, size_ - end_);
  end_ += read;
  return read != 0;
}

void CStdioFile::SeekToLine(std::uint64_t offset) {
  at_line_start_ = true;
  if (offset >= buffer_offset_ && offset <= buffer_offset_ + end_) {
    begin_ = static_cast<std::size_t>(offset - buffer_offset_);
    return;
  }
  buffer_offset_ = offset;
  begin_ = end_ = 0;
}

void CStdioFile::CopyPrefix(CStdioFile& from, std::uint64_t size) {
  Flush();
  fs_.CopyRange(from.m_hFile, 0, size, m_hFile);
}

void CStdioFile::Write(std::string_view text) {
  if (text.size() > size_ - end_) {
    Flush();
    if (text.size() >= size_) {
      fs_.Write(m_hFile, text.data(), text.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + end_, text.data(), text.size());
  end_ += text.size();
}

void CStdioFile::WriteLineInParts(std::string_view text, std::string_view line_end) {
  Write(text);
  Write(line_end);
}

void CStdioFile::Flush() {
  if (!writing_ || end_ == 0) return;
  const std::size_t size = end_;
  end_ = 0;
  fs_.Write(m_hFile, buffer_.get(), size);
}

void CStdioFile::Sync() {
  Flush();
  fs_.Sync(m_hFile);
}

void CStdioFile::Close() {
  if (m_hFile == kNoFile) return;
  Flush();
  FileId file = m_hFile;
  m_hFile = kNoFile;
  fs_.Close(file);
}
