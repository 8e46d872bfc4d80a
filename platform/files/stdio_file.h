// A text file written line by line through a buffer of its own. Each line
// ends in Windows' CR LF, whichever system writes it: the files are
// Windows', and both builds leave the same bytes. A CR that ends a line's
// own text then stays in it when the file is read again.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/base/io_size.h"
#include "platform/files/file.h"

class CStdioFile {
 public:
  static constexpr std::string_view kLineEnd = "\r\n";
  // The most a writer holds before it writes.
  static constexpr std::size_t kLargestBuffer = kIoPieceBytes;

  CStdioFile(CFile& file, std::size_t buffer_size);

  // Writes `text` as it is.
  void WriteString(std::string_view text);
  // Writes `text` and a line end.
  void WriteLine(std::string_view text) {
    // Most lines fit what is left of the buffer: one copy, no calls.
    if (text.size() + kLineEnd.size() > size_ - used_) {
      WriteString(text);
      WriteString(kLineEnd);
      return;
    }
    char* to = buffer_.get() + used_;
    std::memcpy(to, text.data(), text.size());
    to[text.size()] = '\r';
    to[text.size() + 1] = '\n';
    used_ += text.size() + kLineEnd.size();
  }
  // Hands what is buffered to the file.
  void Flush();

 private:
  CFile& file_;
  const std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};
