// What a file carries besides its bytes, on systems that keep Windows'
// files for it: a Wine prefix, an NTFS volume, or Linux's own ACLs and
// extended attributes. ReplaceFile keeps all of it on Windows; a rename
// keeps none of it, so the new file is given it before it takes the old
// one's place.
#pragma once

#include <sys/stat.h>

#include <string>

// Gives the file open at `to` the owner (where the process may), mode,
// POSIX ACL and extended attributes of the one at `from`, and the Windows
// security descriptor and attributes an NTFS driver keeps under names it
// does not list. A name the file system does not know is no failure; one
// the new file cannot take throws CFileException.
void CopyFileMetadata(int from, const std::string& from_path, int to, const std::string& to_path);

// Whether the file is read-only as Windows sees it: in its NTFS attributes,
// in Wine's user.DOSATTRIB, or with no write permission for anyone, which
// is how Wine keeps the read-only attribute.
bool MarkedReadOnly(int fd, const struct stat& st, const std::string& path);
