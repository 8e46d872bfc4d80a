#include "platform/win_app.h"

#include <cstdlib>
#include <exception>

#include "platform/error_report.h"
#include "platform/string_resource.h"
#include "resources/strings.h"

namespace {
CWinApp* g_app = nullptr;
}  // namespace

CWinApp::CWinApp(const char* app_name)
    : title_(app_name ? app_name : LoadStringResource(IDS_APP_TITLE)) {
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
  // and the status of a failed update, never an abort.
  std::set_terminate([] {
    ReportFailure(std::current_exception() ? "unexpected error" : "out of memory");
    std::_Exit(1);
  });
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  app->InitInstance();
  return app->ExitInstance();
}
