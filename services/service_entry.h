// What a services file line means for one service.
#pragma once

#include <string>
#include <string_view>

// The line written for the service: name, one space, port, "/TCP".
std::string ServiceEntryLine(const std::string& name, const std::string& port);

// Names and ports that would make the file unreadable or the entry
// impossible to find again: an empty name, or one holding white space, '#'
// or a control character; a port holding a control character.
bool IsValidServiceName(const std::string& name);
bool IsValidPort(const std::string& port);

enum class LineKind {
  kOther,    // not the service's: passes through
  kEntry,    // the service's entry: replaced by ServiceEntryLine
  kDropped,  // the service's, with no blank left after trimming: removed
};

// Recognises the service's own lines: those whose first field is the
// service name, compared by the system's upper-casing.
class ServiceKey {
 public:
  explicit ServiceKey(const std::string& name);
  LineKind Classify(std::string_view line) const;

 private:
  unsigned char upper_[256];
  std::string key_;  // the name, upper-cased
};
