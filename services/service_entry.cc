#include "services/service_entry.h"

#include <cstdint>
#include <cstring>

#include "platform/system/system.h"

namespace {

bool IsWhiteSpace(unsigned char c) {
  // Blank, tab, LF, VT, FF and CR, in one test.
  constexpr std::uint64_t kWhite = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\v') |
                                   (1ull << '\f') | (1ull << '\r');
  return c <= ' ' && ((kWhite >> c) & 1) != 0;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string ServiceEntryLine(const std::string& name, const std::string& port) {
  std::string line;
  line.reserve(name.size() + port.size() + 5);
  line.append(name).append(" ").append(port).append("/TCP");
  return line;
}

bool IsValidServiceName(const std::string& name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '#' || IsControl(c)) return false;
  }
  return true;
}

bool IsValidPort(const std::string& port) {
  // The entry line must still read as the service's TCP port: one field,
  // ended by "/TCP".
  if (port.empty()) return false;
  for (const char ch : port) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControl(c) || IsWhiteSpace(c) || c == '#' || c == '/') return false;
  }
  return true;
}

ServiceKey::ServiceKey(const std::string& name) : key_(name) {
  // One table for the whole file, so a line is never copied to compare it.
  char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  UpperCase(all, sizeof all);
  std::memcpy(upper_, all, sizeof upper_);
  for (char& c : key_) c = static_cast<char>(upper_[static_cast<unsigned char>(c)]);
}

void ServiceKey::Feed(LineState& state, std::string_view piece) const {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const unsigned char* const end = p + piece.size();
  switch (state.phase) {
    case LineState::kLeading:
      while (p < end && IsWhiteSpace(*p)) ++p;
      if (p == end) return;
      state.phase = LineState::kField;
      [[fallthrough]];
    case LineState::kField:
      for (; state.matched < key_.size(); ++state.matched, ++p) {
        if (p == end) return;
        if (upper_[*p] != static_cast<unsigned char>(key_[state.matched])) {
          state.phase = LineState::kOther;
          return;
        }
      }
      // The field ends with the name, or it is another name.
      if (p == end) return;
      if (!IsWhiteSpace(*p) && *p != '#') {
        state.phase = LineState::kOther;
        return;
      }
      state.phase = LineState::kService;
      [[fallthrough]];
    case LineState::kService:
      // It stays an entry if a blank is left once its ends are trimmed:
      // a blank with something other than white space after it.
      for (; p < end && !state.entry; ++p) {
        if (*p == ' ') {
          state.blank = true;
        } else if (state.blank && !IsWhiteSpace(*p)) {
          state.entry = true;
        }
      }
      return;
    case LineState::kOther:
      return;
  }
}

LineKind ServiceKey::Finish(const LineState& state) const {
  switch (state.phase) {
    case LineState::kService:
      return state.entry ? LineKind::kEntry : LineKind::kDropped;
    case LineState::kField:
      // The line ends with the name: nothing is left of it but the name.
      return state.matched == key_.size() ? LineKind::kDropped : LineKind::kOther;
    default:
      return LineKind::kOther;
  }
}

LineKind ServiceKey::Classify(std::string_view line) const {
  LineState state;
  Feed(state, line);
  return Finish(state);
}
