#include "platform/framework/framework.h"

#include <cstdio>

// No windows here: the box is a line on standard error, closed at once.
int ShowMessageBox(const char* text, UINT) {
  ReportFailureOfRun(text);
  return IDOK;
}

bool ShowInformation(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// Without resources in the program, the program's own table.
std::string LoadStringResource(unsigned id) {
  for (unsigned i = 0; i < kStringResourceCount; ++i) {
    if (kStringResources[i].id == id) return kStringResources[i].text;
  }
  return "";
}

// Nothing to initialise without Windows; the stand-ins succeed.
void InitCommonControls() {}

BOOL SystemOleInit() { return TRUE; }

// Standard error is where a POSIX caller looks.
void ReportErrorEvent(std::string_view, std::string_view, EventId) {}
void ReportWarningEvent(std::string_view, std::string_view) {}
