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

bool CStdioFile::ReadString(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      begin_ = 0;
      end_ = fs_.Read(m_hFile, buffer_.get(), kBufferSize);
      if (end_ == 0) return any;
    }
    any = true;
    const char* start = buffer_.get() + begin_;
    const std::size_t left = end_ - begin_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', left));
    if (lf == nullptr) {
      line.append(start, left);
      begin_ = end_;
      continue;
    }
    line.append(start, static_cast<std::size_t>(lf - start));
    begin_ += static_cast<std::size_t>(lf - start) + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
}

void CStdioFile::WriteString(const std::string& text) {
  const char* p = text.data();
  const char* const stop = p + text.size();
  while (p < stop) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
    const char* run_end = lf ? lf : stop;
    Put(p, static_cast<std::size_t>(run_end - p));
    if (lf == nullptr) break;
    // A bare LF after a CR would read back as a CR LF line end and lose
    // the CR, so such a line ends in CR LF.
    if (last_ == '\r' && kTextLineEnd[0] == '\n') {
      Put("\r\n", 2);
    } else {
      Put(kTextLineEnd, std::strlen(kTextLineEnd));
    }
    p = lf + 1;
  }
}

void CStdioFile::Put(const char* data, std::size_t size) {
  if (size == 0) return;
  last_ = data[size - 1];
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
