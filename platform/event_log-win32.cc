#include "platform/event_log.h"

#include <windows.h>

#include <string>

void ReportErrorEvent(std::string_view title, std::string_view reason) {
  try {
    const std::string source(title.empty() ? std::string_view("Tarnivo") : title);
    // The line standard error gets, without its line end.
    const std::string text = source + ": " + std::string(reason);
    // An unregistered source still logs the text, after a note that the
    // event's description is missing.
    const HANDLE log = RegisterEventSourceA(nullptr, source.c_str());
    if (log == nullptr) return;
    const char* strings[] = {text.c_str()};
    ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  } catch (...) {
    // Out of memory: standard error has the line, where there is one.
  }
}
