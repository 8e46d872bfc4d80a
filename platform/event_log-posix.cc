#include "platform/event_log.h"

// Standard error is where a POSIX caller looks.
void ReportErrorEvent(std::string_view, std::string_view) {}
