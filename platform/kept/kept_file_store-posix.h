// The POSIX side's kept files: only its file system includes this.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "platform/fs/file_system_sides.h"
#include "platform/kept/kept_file_store.h"

class PosixKeptFileStore : public KeptFileStore {
 public:
  // Names the files it opens in `paths`, the file system's.
  explicit PosixKeptFileStore(OpenFilePaths& paths) : paths_(paths) {}

  FileHandle CreateNew(const std::string& path) override;
  FileHandle OpenOwn(const std::string& path) override;
  void RemoveOpen(FileHandle file) override;
  FileIdentity IdentifyFolder(const std::string& dir) override;

  // Lets go of the folder that `fd`, being closed by the file system, was
  // reached through, where it is a kept file.
  void LetGoOfFolder(int fd);

 private:
  // A file of the run's own, with the folder it was reached through.
  FileHandle Add(int fd, int dir, const std::string& name, const struct stat& st, const std::string& path);
  // Closes a file refused on opening, and its folder.
  void LetGo(int fd);

  OpenFilePaths& paths_;
  struct OwnFile {
    int dir;
    std::string name;
    FileIdentity file;  // the file it is, as it was opened
  };
  std::map<int, OwnFile> own_;
};
