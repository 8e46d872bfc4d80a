// The process's standard error, where it has one.
#pragma once

#include <string_view>

void WriteStandardError(std::string_view text);
