// Tells the caller why the run failed, where the program has somewhere to
// say it.
#pragma once

#include <string>

void ReportFailure(const std::string& message);
