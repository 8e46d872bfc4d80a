#include "platform/error_report.h"

#include "platform/event_log.h"
#include "platform/standard_error.h"
#include "platform/text.h"
#include "platform/win_app.h"

void ReportFailure(std::string_view message) {
  const CWinApp* app = AfxGetApp();
  const std::string_view title = app != nullptr ? std::string_view(app->Title()) : std::string_view();
  const std::string_view reason = message.empty() ? std::string_view("the update failed") : message;
  // In parts: when memory has run out, a whole line may not be had.
  if (!title.empty()) WriteStandardError(title);
  WriteStandardError(": ");
  WriteStandardError(reason);
  WriteStandardError(kTextLineEnd);
  ReportErrorEvent(title, reason);
}
