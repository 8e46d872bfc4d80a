#include "platform/files/file.h"

CFile::CFile(FileSystem& fs, const std::string& path, unsigned flags) : fs_(fs), path_(path) {
  if (flags & modeWrite) {
    file_ = (flags & modeCreateNew) ? fs_.Kept().CreateNew(path) : fs_.Create(path);
    return;
  }
  if (flags & modeReadOwn) {
    file_ = fs_.Kept().OpenOwn(path);
    return;
  }
  if (flags & shareDenyNone) {
    file_ = fs_.OpenShared(path);
    return;
  }
  file_ = fs_.Open(path);
}

void CFile::Close() {
  if (file_ == kNoFile) return;
  const FileHandle file = file_;
  file_ = kNoFile;
  fs_.Close(file);
}

void CFile::Abandon() noexcept {
  try {
    Close();
  } catch (...) {
  }
}
