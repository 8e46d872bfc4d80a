// The system's log, where administrators look for why an unattended run
// failed: Windows' Application event log. Other systems have none here.
#pragma once

#include <string_view>

// Reports one error event under the application's title as its source,
// holding the line "<title>: <reason>". Reporting that fails is dropped:
// the run's outcome stands either way.
void ReportErrorEvent(std::string_view title, std::string_view reason);
