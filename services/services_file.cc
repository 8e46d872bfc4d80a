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

namespace {

// Reads the services file on from where it stands and gives the service its
// entry, writing each line as the rewrite makes it to `temp`. Without
// `temp` it only looks, and stops at the first line the rewrite would
// change, which is then the last line read. Returns whether the rewrite
// differs from the file.
bool Rewrite(CStdioFile& services, CStdioFile* temp, const ServiceKey& key,
             const std::string& entry, bool& entry_written) {
  bool changed = false;
  std::string_view line;
  while (services.ReadString(line)) {
    const LineKind kind = key.Classify(line);
    if (kind == LineKind::kDropped) {
      changed = true;
      if (temp == nullptr) return true;
      continue;
    }
    const std::string_view out = kind == LineKind::kEntry ? std::string_view(entry) : line;
    // Line ends are "", "\n" or "\r\n", told apart by their sizes.
    if (!changed && ((kind == LineKind::kEntry && out != line) ||
                     services.LineEnd().size() != CStdioFile::LineEndAfter(out).size())) {
      changed = true;
      if (temp == nullptr) return true;
    }
    entry_written = entry_written || kind == LineKind::kEntry;
    if (temp) temp->WriteLine(out);
  }
  if (!entry_written) {
    if (temp) temp->WriteLine(entry);
    changed = true;
  }
  return changed;
}

}  // namespace

void RunUpdatePass(FileSystem& fs, const std::string& path, const std::string& temp_path,
                   const std::string& name, const std::string& port) {
  CStdioFile services(fs, path, CFile::modeRead);
  const ServiceKey key(name);
  const std::string entry = ServiceEntryLine(name, port);
  // A file that already reads as the rewrite would make it is left as it
  // stands, as after a completed pass; so a second pass costs one read.
  bool entry_written = false;
  if (!Rewrite(services, nullptr, key, entry, entry_written)) return;
  // What comes before the first change (the whole file, where only the
  // entry is missing) is copied as it is, not read again line by line.
  const std::uint64_t unchanged = services.LineOffset();

  services.SeekToBegin();
  CStdioFile temp(fs, temp_path, CFile::modeCreate | CFile::modeWrite);
  fs.CopyAttributes(services.m_hFile, temp.m_hFile);
  services.CopyTo(temp, unchanged);
  Rewrite(services, &temp, key, entry, entry_written);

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
