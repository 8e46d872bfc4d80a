#include "platform/framework/framework.h"

#include <windows.h>
#include <ole2.h>

#include <string>

#include "platform/syscalls/system_calls-win32.h"
#include "platform/system/system-win32.h"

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

int ShowMessageBox(const char* text, UINT type) {
  if (!OnVisibleWindowStation()) {
    // Said where an unattended caller looks instead, and closed at once.
    ReportFailureOfRun(text);
    return IDOK;
  }
  const CWinApp* app = AfxGetApp();
  const int answer = MessageBoxA(nullptr, text, app ? app->Title().c_str() : nullptr, type);
  if (answer <= 0) {
    // No box after all: Windows answers 0 where it cannot make one, Wine
    // -1 where it has no display. Said as where nobody can see one.
    ReportFailureOfRun(text);
    return IDOK;
  }
  return answer;
}

bool ShowInformation(std::string_view text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    // As a text file has it: CR LF.
    std::string lines;
    for (const char c : text) {
      if (c == '\n') lines += '\r';
      lines += c;
    }
    DWORD written = 0;
    return WriteFile(out, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) &&
           written == lines.size();
  }
  // Started from a shortcut or Explorer: nowhere to write but a box, and
  // only where somebody can close it.
  if (!OnVisibleWindowStation()) return true;
  const CWinApp* app = AfxGetApp();
  MessageBoxA(nullptr, std::string(text).c_str(), app ? app->Title().c_str() : nullptr, MB_OK | MB_ICONINFORMATION);
  return true;
}

std::string LoadStringResource(unsigned id) {
  char buffer[1024];
  const int length = LoadStringA(GetModuleHandleA(nullptr), id, buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

void InitCommonControls() {
  // Loaded here rather than imported: COMCTL32 is not one of Windows'
  // known DLLs, so an import would be looked for beside the program.
  const HMODULE comctl32 = LoadSystemLibrary("comctl32.dll");
  if (comctl32 == nullptr) return;  // no window is ever made with them
  using InitFunction = void(WINAPI*)();
  const auto init = reinterpret_cast<InitFunction>(
      reinterpret_cast<void (*)()>(SystemCalls().get_proc_address(comctl32, "InitCommonControls")));
  if (init != nullptr) init();
}

BOOL SystemOleInit() {
  // Balanced by the process's end: the run never outlives its OLE use.
  return SUCCEEDED(OleInitialize(nullptr)) ? TRUE : FALSE;
}

namespace {

// One event under the application's title as its source, whose
// description is "<title>: <what><reason>".
void ReportEventLine(std::string_view title, std::string_view what, std::string_view reason, WORD type, DWORD id) {
  try {
    // Before the application object has a title: its title's resource.
    const std::string source = title.empty() ? LoadStringResource(kAppTitleStringId) : std::string(title);
    // The line standard error gets, without its line end.
    const std::string text = source + ": " + std::string(what) + std::string(reason);
    // The message table's description is the text alone; an unregistered
    // source still logs it, after a note that the description is missing.
    const HANDLE log = RegisterEventSourceA(nullptr, source.c_str());
    if (log == nullptr) return;
    const char* strings[] = {text.c_str()};
    ReportEventA(log, type, 0, id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  } catch (...) {
    // Out of memory: standard error has the line, where there is one.
  }
}

}  // namespace

void ReportErrorEvent(std::string_view title, std::string_view reason, EventId id) {
  ReportEventLine(title, "", reason, EVENTLOG_ERROR_TYPE, ErrorMessageId(id));
}

void ReportWarningEvent(std::string_view title, std::string_view reason) {
  ReportEventLine(title, "warning: ", reason, EVENTLOG_WARNING_TYPE, WarningMessageId(kEventWarning));
}
