#include "platform/file_system.h"

#include <windows.h>

#include <map>

namespace {

std::string SystemReason(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = length && text ? std::string(text, length) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

[[noreturn]] void Fail(const std::string& path, DWORD error = GetLastError()) {
  throw CFileException(path, SystemReason(error));
}

HANDLE Handle(FileId file) { return reinterpret_cast<HANDLE>(file); }
FileId Id(HANDLE handle) { return reinterpret_cast<FileId>(handle); }

class Win32FileSystem : public FileSystem {
 public:
  FileId Open(const std::string& path) override {
    // No sharing: the file is ours alone while it is open.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail(path);
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      throw CFileException(path, "not a regular file");
    }
    paths_[Id(file)] = path;
    return Id(file);
  }

  // Opening without sharing already holds the file.
  void Lock(FileId, const std::string&) override {}

  FileId Create(const std::string& path) override {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        throw CFileException(path, "exists and is not a regular file");
      }
      if (!DeleteFileA(path.c_str())) Fail(path);
    }
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail(path);
    paths_[Id(file)] = path;
    return Id(file);
  }

  std::size_t Read(FileId file, char* data, std::size_t size) override {
    DWORD read = 0;
    if (!ReadFile(Handle(file), data, static_cast<DWORD>(size), &read, nullptr)) Fail(PathOf(file));
    return read;
  }

  void Write(FileId file, const char* data, std::size_t size) override {
    while (size > 0) {
      DWORD written = 0;
      if (!WriteFile(Handle(file), data, static_cast<DWORD>(size), &written, nullptr)) {
        Fail(PathOf(file));
      }
      data += written;
      size -= written;
    }
  }

  void Rewind(FileId file) override {
    if (SetFilePointer(Handle(file), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
      Fail(PathOf(file));
    }
  }

  // The replacement carries the old file's attributes and security over.
  void CopyAttributes(FileId, FileId) override {}

  void Sync(FileId file) override {
    if (!FlushFileBuffers(Handle(file))) Fail(PathOf(file));
  }

  void Close(FileId file) override {
    const std::string path = PathOf(file);
    paths_.erase(file);
    if (!CloseHandle(Handle(file))) Fail(path);
  }

  void Replace(const std::string& from, const std::string& to, FileId& held) override {
    // The file cannot be replaced while it is held without sharing.
    if (held != kNoFile) {
      const FileId file = held;
      held = kNoFile;
      Close(file);
    }
    // Unlike a rename over it, this keeps the old file's attributes and
    // security; given the name as the disk spells it, it keeps that too.
    const std::string target = AsSpeltOnDisk(to);
    if (!ReplaceFileA(target.c_str(), from.c_str(), nullptr, 0, nullptr, nullptr)) Fail(to);
  }

  // Windows writes the directory entry through with the replacement.
  void SyncDirectory(const std::string&) override {}

 private:
  // `path` with its last component as the directory holds it, which may
  // differ in case from how it was asked for.
  static std::string AsSpeltOnDisk(const std::string& path) {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return path;
    FindClose(search);
    const std::size_t slash = path.find_last_of("\\/");
    return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + found.cFileName;
  }

  std::string PathOf(FileId file) const {
    const auto it = paths_.find(file);
    return it == paths_.end() ? std::string("file handle") : it->second;
  }

  std::map<FileId, std::string> paths_;
};

}  // namespace

FileSystem& SystemFileSystem() {
  static Win32FileSystem fs;
  return fs;
}
