#include "services/services_file.h"

#include "platform/path_lookup.h"
#include "platform/stdio_file.h"
#include "platform/system_directory.h"
#include "services/service_entry.h"

std::string GetServicesFilePath() {
  std::string path = SystemDirectory();
  for (const char* name : {"drivers", "etc", "Services"}) {
    // Found as the directory spells it, so that the replacement keeps the
    // file's own name.
    const std::string entry = FindEntry(path, name);
    path += kPathSeparator;
    path += entry;
  }
  return path;
}

void RunUpdatePass(FileSystem& fs, const std::string& path, const std::string& temp_path,
                   const std::string& name, const std::string& port) {
  CStdioFile services(fs, path, CFile::modeRead);
  CStdioFile temp(fs, temp_path, CFile::modeCreate | CFile::modeWrite);
  fs.CopyAttributes(services.m_hFile, temp.m_hFile);

  const ServiceKey key(name);
  const std::string entry = ServiceEntryLine(name, port);
  bool entry_written = false;
  std::string line;
  while (services.ReadString(line)) {
    switch (key.Classify(line)) {
      case LineKind::kOther:
        line += '\n';
        temp.WriteString(line);
        break;
      case LineKind::kEntry:
        temp.WriteString(entry);
        entry_written = true;
        break;
      case LineKind::kDropped:
        break;
    }
  }
  if (!entry_written) temp.WriteString(entry);

  // The new content is whole on the disk before it takes the old one's
  // place, and the services file stays held until then, so that no other
  // run can rewrite it from what it was.
  temp.Sync();
  temp.Close();
  fs.Replace(temp_path, path, services.m_hFile);
  // The new content now stands under the path, so the pass has done its
  // work: what follows cannot undo it, and failing here would tell the
  // caller the file were as it was.
  try {
    fs.SyncDirectory(path);
    services.Close();
  } catch (const CFileException&) {
  }
}

UpdateResult UpdateServicesFileAt(FileSystem& fs, const std::string& path,
                                  const std::string& name, const std::string& port) {
  const std::string temp_path = path + ".tmp";
  UpdateResult result;
  for (int pass = 0; pass < 2; ++pass) {
    try {
      RunUpdatePass(fs, path, temp_path, name, port);
      result.ok = true;
      result.error.clear();
    } catch (const CFileException& e) {
      if (!result.ok) result.error = e.Message();
    }
  }
  return result;
}

UpdateResult UpdateServicesFile(const std::string& name, const std::string& port) {
  std::string path;
  try {
    path = GetServicesFilePath();
  } catch (const CFileException& e) {
    UpdateResult result;
    result.error = e.Message();
    return result;
  }
  return UpdateServicesFileAt(SystemFileSystem(), path, name, port);
}
