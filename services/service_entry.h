// What a services file line means for one service.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A service's name and a TCP port as a command line gives them: types of
// their own, as KeptFile is, so that neither swaps with the other or with
// a path where a run is asked for.
struct ServiceName {
  std::string text;
};
struct Port {
  std::string text;
};

// The line written for the service: name, one space, port, "/TCP".
std::string ServiceEntryLine(const std::string& name, const std::string& port);

// Names and ports that would make the file unreadable or the entry
// impossible to find again: an empty name, or one holding white space, '#'
// or a control character; an empty port, or one holding white space, '#',
// '/' or a control character. Any other port text is taken as it is.
bool IsValidServiceName(const std::string& name);
bool IsValidPort(const std::string& port);

enum class LineKind {
  kOther,    // not the service's: passes through
  kEntry,    // the service's entry: replaced by ServiceEntryLine
  kDropped,  // the service's, with no blank left after trimming: removed
};

// What the pieces of one line read so far tell about it.
struct LineState {
  enum Phase : unsigned char {
    kLeading,  // white space before the first field
    kField,    // in the first field, `matched` bytes of it like the name
    kService,  // the first field is the name: the service's own line
    kOther,    // not the service's
  };
  Phase phase = kLeading;
  std::size_t matched = 0;
  bool blank = false;  // the service's line: a blank after the name...
  bool entry = false;  // ...with something other than white space after it
};

// Recognises the service's own lines: those whose first field is the
// service name, compared by the system's upper-casing. A line is read in
// pieces of any size, so that none has to be held whole.
class ServiceKey {
 public:
  explicit ServiceKey(const std::string& name);
  // Takes in the next piece of a line.
  void Feed(LineState& state, std::string_view piece) const;
  // What the line is, once all of it has been fed.
  LineKind Finish(const LineState& state) const;
  // The same for a line held whole.
  LineKind Classify(std::string_view line) const;
  // Whether the line that `state` was fed, as far as it was (a reader
  // may stop once the name is told), is the service's: the one rule of
  // whose a line is.
  bool IsServices(const LineState& state) const {
    return state.phase == LineState::kService || Finish(state) != LineKind::kOther;
  }

 private:
  unsigned char upper_[256];
  std::string key_;  // the name, upper-cased
};

// The service a run is about: its name as given, and the key that tells
// its lines, made once for the run and asked by every rule of it.
class Service {
 public:
  explicit Service(const ServiceName& name) : name_(name.text), key_(name.text) {}
  const std::string& name() const { return name_; }
  const ServiceKey& key() const { return key_; }
  // Its entry line with `port`.
  std::string EntryLineWith(const Port& port) const { return ServiceEntryLine(name_, port.text); }

 private:
  const std::string name_;
  const ServiceKey key_;
};
