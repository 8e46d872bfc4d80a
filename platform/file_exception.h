// The error every file operation throws: which file, and the system's reason.
#pragma once

#include <string>
#include <utility>

class CFileException {
 public:
  CFileException(std::string path, std::string cause)
      : m_strFileName(std::move(path)), m_strCause(std::move(cause)) {}

  const std::string& FileName() const { return m_strFileName; }
  const std::string& Cause() const { return m_strCause; }
  // One line for a user: "<file>: <reason>".
  std::string Message() const { return m_strFileName + ": " + m_strCause; }

 private:
  std::string m_strFileName;
  std::string m_strCause;
};
