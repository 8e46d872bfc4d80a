// The error every file operation throws: which file, and the system's reason.
#pragma once

#include <string>
#include <utility>

// Why a file marked read-only is refused, in the same words on every
// system, however the system itself says it.
inline constexpr char kReadOnlyReason[] = "read-only";

class CFileException {
 public:
  enum Kind {
    genericException,
    // Another process holds the file; it may let go of it soon.
    sharingViolation,
    // Nothing stands under the name.
    fileNotFound,
    // The system gave up on a call that nobody answered: the run ends.
    unanswered,
  };

  CFileException(std::string path, std::string reason, Kind cause = genericException)
      : m_cause(cause), m_strFileName(std::move(path)), m_strCause(std::move(reason)) {}

  bool IsSharingViolation() const { return m_cause == sharingViolation; }
  bool IsFileNotFound() const { return m_cause == fileNotFound; }
  bool IsUnanswered() const { return m_cause == unanswered; }
  // One line for a user: "<file>: <reason>".
  std::string Message() const { return m_strFileName + ": " + m_strCause; }

 private:
  Kind m_cause;
  std::string m_strFileName;
  std::string m_strCause;
};
