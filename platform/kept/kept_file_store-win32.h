// The Win32 side's kept files: only its file system includes this.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "platform/fs/file_system_sides.h"
#include "platform/kept/kept_file_store.h"

class Win32KeptFileStore : public KeptFileStore {
 public:
  // Names the files it opens in `paths`, the file system's.
  explicit Win32KeptFileStore(OpenFilePaths& paths) : paths_(paths) {}

  FileHandle CreateNew(const std::string& path) override;
  FileHandle OpenOwn(const std::string& path) override;
  void RemoveOpen(FileHandle file) override;
  FileIdentity IdentifyFolder(const std::string& dir) override;

  // Lets go of the folder that `file`, being closed by the file system,
  // is held in, where it is a kept file.
  void LetGoOfFolder(FileHandle file);

 private:
  // The handle of the folder `dir` where a kept file is held in it, else
  // INVALID_HANDLE_VALUE.
  HANDLE HeldFolder(const std::string& dir) const;
  HANDLE HoldFolderOf(const std::string& path);
  FileHandle OpenIn(HANDLE folder, const std::string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                    PSECURITY_DESCRIPTOR security);
  // Closes a file refused on opening, and its folder.
  void LetGo(FileHandle file) noexcept;

  OpenFilePaths& paths_;
  // The folders that kept files are held in, by the file.
  struct HeldIn {
    HANDLE handle;
    std::string dir;
  };
  std::map<FileHandle, HeldIn> folders_;
};
