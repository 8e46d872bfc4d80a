#include "platform/error_report.h"

// A graphical program has no console; the exit status carries the outcome.
void ReportFailure(const std::string&) {}
