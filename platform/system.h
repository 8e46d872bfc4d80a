// Facts of the system the program runs on: its system directory and how
// paths are joined, names as a directory spells them, how text is
// upper-cased and written, time, and standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where this system keeps its system directory, and how paths are joined.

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

// Finds a directory entry the way Windows names files, without regard to
// case, on systems whose names have case.

// The name under which `dir` holds `name`: `name` itself when it exists as
// spelt or nothing matches, else the one entry that differs from it only in
// ASCII case. Throws CFileException when several such entries exist.
std::string FindEntry(const std::string& dir, const std::string& name);
// The same for several names at once, in one look at the directory.
std::vector<std::string> FindEntries(const std::string& dir, const std::vector<std::string>& names);

// How this system writes and compares text.

// What "\n" becomes in a file written as text.
extern const char kTextLineEnd[];

// Upper-cases in place by the system's rules for 8-bit text.
void UpperCase(char* data, std::size_t size);

// Time, as waiting for a file that another process holds needs it.

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds from some fixed moment; never goes back.
  virtual std::uint64_t NowMilliseconds() = 0;
  virtual void Sleep(unsigned milliseconds) = 0;
};

// The system's own.
Clock& SystemClock();

// The process's standard error, where it has one.

void WriteStandardError(std::string_view text);
