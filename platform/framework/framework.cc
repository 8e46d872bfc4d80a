#include "platform/framework/framework.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "platform/system/system.h"

namespace {
CWinApp* g_app = nullptr;
EventId g_event_id_of_run = kEventStartupFailed;
}  // namespace

void SetEventIdOfRun(EventId id) { g_event_id_of_run = id; }

void ReportFailureOfRun(std::string_view message) { ReportFailure(message, g_event_id_of_run); }

CWinApp::CWinApp(const char* app_name)
    : title_(app_name ? app_name : LoadStringResource(kAppTitleStringId)) {
  g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return exit_code_; }

CWinApp* AfxGetApp() { return g_app; }

int AfxWinMain() {
  // Where the runtime could not even make an exception (memory gone before
  // it could keep its reserve for them), the run still ends with a reason
  // and the program's status of a failed run, never an abort.
  std::set_terminate([] {
    // An exception that left the run: out of memory too where it is one.
    const char* reason = "out of memory";
    if (const std::exception_ptr escaped = std::current_exception()) {
      try {
        std::rethrow_exception(escaped);
      } catch (const std::bad_alloc&) {
      } catch (...) {
        reason = "unexpected error";
      }
    }
    ReportFailureOfRun(reason);
    const CWinApp* app = AfxGetApp();
    std::_Exit(app != nullptr ? app->ExitCodeOfTermination() : -1);
  });
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  app->InitInstance();
  return app->ExitInstance();
}

namespace {
int g_argc = 0;
char** g_argv = nullptr;
}  // namespace

void SetArguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

int GetArgumentCount() { return g_argc; }
char** GetArgumentVector() { return g_argv; }

// Each side's box, or where nobody sees one, the run's failure instead.
int ShowMessageBox(const char* text, UINT type);

int AfxMessageBox(const char* text, UINT type, UINT) { return ShowMessageBox(text, type); }

int AfxMessageBox(UINT id, UINT type, UINT) { return ShowMessageBox(LoadStringResource(id).c_str(), type); }

namespace {
bool g_fail_ole_init = false;
}  // namespace

// The system's own initialisation, in framework-posix.cc and framework-win32.cc.
BOOL SystemOleInit();

void FailOleInitForTesting(bool fail) { g_fail_ole_init = fail; }

BOOL AfxOleInit() {
  if (g_fail_ole_init) return FALSE;
  return SystemOleInit();
}

// Controls are never hosted: nothing opens a window.
void AfxEnableControlContainer(void*) {}

namespace {

std::string_view TitleOfApp() {
  const CWinApp* app = AfxGetApp();
  return app != nullptr ? std::string_view(app->Title()) : std::string_view();
}

// "<title>: <what><text>" as one line; in parts, as when memory has run
// out a whole line may not be had.
void WriteReportLine(std::string_view title, std::string_view what, std::string_view text) {
  if (!title.empty()) WriteStandardError(title);
  WriteStandardError(": ");
  WriteStandardError(what);
  WriteStandardError(text);
  WriteStandardError(kTextLineEnd);
}

}  // namespace

void ReportFailure(std::string_view message, EventId id) {
  const std::string_view title = TitleOfApp();
  const std::string_view reason = message.empty() ? std::string_view("failed") : message;
  WriteReportLine(title, "", reason);
  ReportErrorEvent(title, reason, id);
}

void ReportWarning(std::string_view message) {
  const std::string_view title = TitleOfApp();
  WriteReportLine(title, "warning: ", message);
  ReportWarningEvent(title, message);
}
