#include "platform/files/file.h"

CFile::CFile(FileSystem& fs, const std::string& path, Mode mode) : fs_(fs), path_(path) {
  switch (mode) {
    case Mode::kToReplace:
      file_ = fs_.OpenToReplace(path);
      break;
    case Mode::kToLook:
      file_ = fs_.OpenToLook(path);
      break;
    case Mode::kCreate:
      file_ = fs_.Create(path);
      break;
    case Mode::kCreateNew:
      file_ = fs_.Kept().CreateNew(path);
      break;
    case Mode::kOwn:
      file_ = fs_.Kept().OpenOwn(path);
      break;
  }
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
