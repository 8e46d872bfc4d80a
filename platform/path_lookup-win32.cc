#include "platform/path_lookup.h"

// Windows itself matches names without regard to case.
std::string FindEntry(const std::string&, const std::string& name) { return name; }
