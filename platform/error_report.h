// Tells the caller why the run failed, where the program has somewhere to
// say it.
#pragma once

#include <string_view>

// Writes "<title>: <message>" and a text line end to standard error, where
// the process has one, and reports it as an error event where the system
// keeps a log of them.
void ReportFailure(std::string_view message);
