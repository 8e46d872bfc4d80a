// Facts of the system the program runs on: its system directory and how
// paths are joined, how text is upper-cased and written, time, and
// standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where this system keeps its system directory, and how paths are joined.

// The system directory is read into a buffer of this many characters,
// its terminating NUL included.
constexpr unsigned kSystemDirectoryBufferSize = 512;

extern const char kPathSeparator;


// The directory that holds `path`: what comes before its last separator,
// "." where there is none.
std::string DirectoryOf(const std::string& path);

// Where the system directory comes from, in a user's words.
extern const char kSystemDirectoryOrigin[];

// The system directory, without a trailing separator. Throws CFileException
// when it cannot be obtained or does not fit the buffer.
std::string SystemDirectory();
// The system's own, whatever a test set: where Windows' DLLs are.
std::string SystemDirectoryOfThisSystem();

// The folder from which the system's own name lookups read the services
// database, where the system names one (Windows: Tcpip's DataBasePath, its
// variables expanded); empty where it names none or it cannot be read,
// and where a test stands in another system directory, whose system's
// registry this is not.
std::string ServicesDatabaseFolder();
std::string ServicesDatabaseFolderOfThisSystem();

// Makes SystemDirectory give `dir` from now on, for tests of a whole run;
// an empty `dir` gives the system's own again.
void OverrideSystemDirectoryForTesting(const std::string& dir);

// How this system writes and compares text.

// What "\n" becomes in a file written as text.
extern const char kTextLineEnd[];

// Whether `a` and `b` differ at most in the case of ASCII letters, as
// Windows matches names and the program its switches.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b);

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

// A number that differs from one run of the program to another, and from
// one call to the next: runs started together draw their waits from it.
std::uint64_t RunSeed();

// The process's standard error and output, where it has them.

void WriteStandardError(std::string_view text);
// False where the process has a standard output that would not take all
// of `text`; where it has none (a Windows program nobody redirected),
// there is nobody to tell, and it is true.
bool WriteStandardOutput(std::string_view text);
