#include "platform/stdio_file.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace {
// Large enough that a big file costs few system calls.
constexpr std::size_t kBufferSize = 256 * 1024;
}  // namespace

CStdioFile::CStdioFile(FileSystem& fs, const std::string& path, unsigned flags)
    : fs_(fs), m_strFileName(path), writing_((flags & CFile::modeWrite) != 0),
      buffer_(new char[kBufferSize]) {
  if (writing_) {
    m_hFile = fs_.Create(path);
  } else {
    m_hFile = fs_.Open(path);
    try {
      fs_.Lock(m_hFile, path);
    } catch (...) {
      FileId file = m_hFile;
      m_hFile = kNoFile;
      try { fs_.Close(file); } catch (const CFileException&) {}
      throw;
    }
  }
}

CStdioFile::~CStdioFile() {
  if (m_hFile == kNoFile) return;
  try {
    fs_.Close(m_hFile);
  } catch (const CFileException&) {
  }
}

bool CStdioFile::ReadString(std::string_view& line) {
  bool spilled = false;
  spill_.clear();
  line_offset_ = buffer_offset_ + begin_;
  for (;;) {
    if (begin_ == end_) {
      if (!Refill()) {
        line = spill_;
        line_end_ = "";
        return spilled;
      }
    }
    const char* start = buffer_.get() + begin_;
    const std::size_t left = end_ - begin_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', left));
    if (lf == nullptr) {
      spill_.append(start, left);
      spilled = true;
      begin_ = end_;
      continue;
    }
    const std::size_t size = static_cast<std::size_t>(lf - start);
    begin_ += size + 1;
    // Most lines lie whole in the buffer and are not copied.
    if (spilled) {
      spill_.append(start, size);
      line = spill_;
    } else {
      line = std::string_view(start, size);
    }
    line_end_ = "\n";
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      line_end_ = "\r\n";
    }
    return true;
  }
}

bool CStdioFile::Refill() {
  buffer_offset_ += end_;
  begin_ = 0;
  end_ = fs_.Read(m_hFile, buffer_.get(), kBufferSize);
  return end_ != 0;
}

void CStdioFile::SeekToBegin() {
  fs_.Rewind(m_hFile);
  begin_ = end_ = 0;
  buffer_offset_ = line_offset_ = 0;
}

void CStdioFile::CopyTo(CStdioFile& out, std::uint64_t size) {
  while (size > 0) {
    if (begin_ == end_ && !Refill()) throw CFileException(m_strFileName, "shorter than it was");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - begin_));
    out.Put(buffer_.get() + begin_, n);
    begin_ += n;
    size -= n;
  }
}

void CStdioFile::WriteLine(std::string_view text) {
  const std::string_view line_end = LineEndAfter(text);
  // Most lines fit what is left of the buffer: one copy, no calls.
  if (text.size() + line_end.size() <= kBufferSize - end_) {
    char* to = buffer_.get() + end_;
    std::memcpy(to, text.data(), text.size());
    std::memcpy(to + text.size(), line_end.data(), line_end.size());
    end_ += text.size() + line_end.size();
    return;
  }
  Put(text.data(), text.size());
  Put(line_end.data(), line_end.size());
}

std::string_view CStdioFile::LineEndAfter(std::string_view text) {
  if (!text.empty() && text.back() == '\r' && std::string_view(kTextLineEnd) == "\n") return "\r\n";
  return kTextLineEnd;
}

void CStdioFile::Put(const char* data, std::size_t size) {
  while (size > 0) {
    if (end_ == kBufferSize) Flush();
    const std::size_t n = std::min(size, kBufferSize - end_);
    std::memcpy(buffer_.get() + end_, data, n);
    end_ += n;
    data += n;
    size -= n;
  }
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
