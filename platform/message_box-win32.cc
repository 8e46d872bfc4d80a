#include "platform/error_report.h"
#include "platform/message_box.h"
#include "platform/win_app.h"

namespace {

// Whether the process's window station is the one a user sees. A box on
// any other (a service's, msiexec's as the system) waits for ever, as
// nobody can close it. Where it cannot be told, it is taken as seen.
bool OnVisibleWindowStation() {
  const HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  if (station == nullptr || !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return true;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

int AfxMessageBox(const char* text, UINT type, UINT) {
  if (!OnVisibleWindowStation()) {
    // Said where an unattended caller looks instead, and closed at once.
    ReportFailure(text);
    return IDOK;
  }
  const CWinApp* app = AfxGetApp();
  return MessageBoxA(nullptr, text, app ? app->Title().c_str() : nullptr, type);
}
