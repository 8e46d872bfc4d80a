// The program's string resources, by number.
#pragma once

#include <string>

// The text of string resource `id`; empty when there is none.
std::string LoadStringResource(unsigned id);
