// What the program asks of its application framework: the basic types,
// the application object and its entry, the command line, message boxes,
// string resources, the start-up calls, and where a failure is reported.
#pragma once

#include <string>
#include <string_view>

// The framework's basic types, from Windows where there is Windows.
#ifdef _WIN32
#include <windows.h>
#else
typedef int BOOL;
typedef unsigned int UINT;
#define TRUE 1
#define FALSE 0
#define MB_OK 0x00000000U
#define IDOK 1
#endif

// The application object and the entry that runs it.

// The framework's own string resource: the application's title.
constexpr unsigned kAppTitleStringId = 0xE000;

class CWinApp {
 public:
  // A null name takes the title from string resource kAppTitleStringId.
  explicit CWinApp(const char* app_name = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitInstance();
  // The process's exit status.
  virtual int ExitInstance();
  // The status of a run that ends where no exception could be made (the
  // memory gone): the program's own word for a failed run.
  virtual int ExitCodeOfTermination() const { return -1; }

  const std::string& Title() const { return title_; }

 protected:
  void SetExitCode(int code) { exit_code_ = code; }

 private:
  std::string title_;
  int exit_code_ = 0;
};

// The one application object, the last constructed.
CWinApp* AfxGetApp();

// Runs the application object: InitInstance once, and as it never goes on
// to a message loop, ExitInstance gives the result.
int AfxWinMain();

// The command line as the runtime split it; element 0 is the program.

void SetArguments(int argc, char** argv);
int GetArgumentCount();
char** GetArgumentVector();

// Modal message boxes captioned with the application's title. Where
// nobody can see one, or none can be shown, the text is reported as the
// run's failure instead (ReportFailureOfRun: a failed start-up until the
// program says what the run is) and the box closes at once.

// Shows `text` and returns once the user has closed the box.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT help_context = 0);
// Shows string resource `id`.
int AfxMessageBox(UINT id, UINT type = MB_OK, UINT help_context = static_cast<UINT>(-1));

// The program's string resources, by number.

// The text of string resource `id`; empty when there is none.
std::string LoadStringResource(unsigned id);

// Where the program has no resources compiled in (POSIX), its string
// resources, which the program defines.
struct StringResource {
  unsigned id;
  const char* text;
};
extern const StringResource kStringResources[];
extern const unsigned kStringResourceCount;

// The start-up calls every run makes before it looks at its arguments.

// Common controls are ready for use where the system has them.
void InitCommonControls();

// Nonzero when OLE is ready for use.
BOOL AfxOleInit();
void AfxEnableControlContainer(void* occurrence_manager = nullptr);

// Makes AfxOleInit fail from now on, for tests of a failed start-up.
void FailOleInitForTesting(bool fail);

// Shows a text the user asked for (--help, --version): on standard
// output where the process has one; on Windows otherwise in a box where a
// user can see one. False when it could not be written.
bool ShowInformation(std::string_view text);

// Tells the caller why the run failed, where the program has somewhere to
// say it.

// Each kind of failure is reported as an event of its own, so that those
// who read the log can tell and count them apart: its number in the
// program's message table, severity apart, is its Event ID. The program
// numbers the failures of its own forms, and holds these, the framework's
// own, to its table. Published: never renumber one.
using EventId = unsigned;
// How the message table numbers an event: its severity's bits above its
// Event ID.
constexpr unsigned ErrorMessageId(EventId id) { return 0xC0000000u | id; }
constexpr unsigned WarningMessageId(EventId id) { return 0x80000000u | id; }
constexpr EventId kEventStartupFailed = 5;  // start-up failed
constexpr EventId kEventWarning = 6;        // a warning, the run's work done all the same

// Writes "<title>: <message>" and a text line end to standard error, where
// the process has one, and reports it as error event `id` where the system
// keeps a log of them.
void ReportFailure(std::string_view message, EventId id);

// Writes "<title>: warning: <message>" and a line end to standard error,
// where the process has one, and reports it as a warning event where the
// system keeps a log of them: what the run did or found may not be what
// its caller wants (a change a power loss may still take back, a file the
// system itself does not read), but it did its work.
void ReportWarning(std::string_view message);

// What the run is doing, for the failures it reports: start-up until set.
void SetEventIdOfRun(EventId id);
// ReportFailure, as a failure of that kind: the run's own, and one that
// nothing else names (an exception nobody could make).
void ReportFailureOfRun(std::string_view message);

// The system's log, where administrators look for why an unattended run
// failed: Windows' Application event log. Other systems have none here.

// Reports error event `id` under the application's title as its source,
// whose description is the line "<title>: <reason>". Reporting that fails
// is dropped: the run's outcome stands either way.
void ReportErrorEvent(std::string_view title, std::string_view reason, EventId id);
// The same as warning event kEventWarning, whose description is the line
// "<title>: warning: <reason>".
void ReportWarningEvent(std::string_view title, std::string_view reason);
