#include "platform/win_app.h"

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
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  app->InitInstance();
  return app->ExitInstance();
}
