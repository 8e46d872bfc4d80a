/*
 * Writes one line to standard error, its title empty without an application object.
 */
#include "platform/error_report.h"

#include <cstdio>

#include "platform/win_app.h"

void ReportFailure(const std::string& message) {
  const CWinApp* app = AfxGetApp();
  std::fprintf(stderr, "%s: %s\n", app ? app->Title().c_str() : "", message.c_str());
}
