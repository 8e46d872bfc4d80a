#include "platform/error_report.h"
#include "platform/message_box.h"

// No windows here: the box is a line on standard error, closed at once.
int AfxMessageBox(const char* text, UINT, UINT) {
  ReportFailure(text);
  return IDOK;
}
