#include "platform/files/stdio_file.h"

#include <algorithm>

CStdioFile::CStdioFile(CFile& file, std::size_t buffer_size)
    : file_(file), size_(std::max(buffer_size, kLineEnd.size())), buffer_(new char[size_]) {}

void CStdioFile::WriteString(std::string_view text) {
  if (text.size() > size_ - used_) {
    Flush();
    if (text.size() >= size_) {
      file_.Write(text.data(), text.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, text.data(), text.size());
  used_ += text.size();
}

void CStdioFile::Flush() {
  if (used_ == 0) return;
  const std::size_t size = used_;
  used_ = 0;
  file_.Write(buffer_.get(), size);
}
