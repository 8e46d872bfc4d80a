// Where this system keeps its system directory, and how paths are joined.
#pragma once

#include <string>

// The system directory is read into a buffer of this many characters,
// its terminating NUL included.
constexpr unsigned kSystemDirectoryBufferSize = 512;

extern const char kPathSeparator;

// The directory that holds `path`: what comes before its last separator,
// "." where there is none.
std::string DirectoryOf(const std::string& path);

// The system directory, without a trailing separator. Throws CFileException
// when it cannot be obtained or does not fit the buffer.
std::string SystemDirectory();
// The system's own, whatever a test set: where Windows' DLLs are.
std::string SystemDirectoryOfThisSystem();

// Makes SystemDirectory give `dir` from now on, for tests of a whole run;
// an empty `dir` gives the system's own again.
void OverrideSystemDirectoryForTesting(const std::string& dir);
