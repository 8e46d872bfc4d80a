#include "platform/fs/error_kind-posix.h"

#include <cerrno>
#include <cstring>

CFileException::Kind KindOfErrno(int error, PosixFailedStep step) {
  if (step == PosixFailedStep::kLock && (error == EAGAIN || error == EACCES)) return CFileException::sharingViolation;
  return error == ENOENT ? CFileException::fileNotFound : CFileException::genericException;
}

void Fail(const std::string& path, int error) { throw CFileException(path, std::strerror(error), KindOfErrno(error)); }

void Fail(const std::string& path) { Fail(path, errno); }

void FailOnTheWay(const std::string& path, const std::string& folder, int error) {
  // Nothing under the name is the file's own answer: a folder missing on
  // the way is a failure like any other.
  CFileException::Kind kind = KindOfErrno(error);
  if (kind == CFileException::fileNotFound) kind = CFileException::genericException;
  throw CFileException(path, folder + ": " + std::strerror(error), kind);
}

void FailAsHeld(const std::string& path, const char* how) {
  throw CFileException(path, how, CFileException::sharingViolation);
}
