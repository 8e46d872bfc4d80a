// Finds a directory entry the way Windows names files, without regard to
// case, on systems whose names have case.
#pragma once

#include <string>

// The name under which `dir` holds `name`: `name` itself when it exists as
// spelt or nothing matches, else the one entry that differs from it only in
// ASCII case. Throws CFileException when several such entries exist.
std::string FindEntry(const std::string& dir, const std::string& name);
