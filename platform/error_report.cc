#include "platform/error_report.h"

#include "platform/standard_error.h"
#include "platform/text.h"
#include "platform/win_app.h"

void ReportFailure(std::string_view message) {
  // In parts: when memory has run out, a whole line may not be had.
  const CWinApp* app = AfxGetApp();
  if (app != nullptr) WriteStandardError(app->Title());
  WriteStandardError(": ");
  WriteStandardError(message.empty() ? std::string_view("the update failed") : message);
  WriteStandardError(kTextLineEnd);
}
