#include "services/service_entry.h"

#include <cstring>

#include "platform/text.h"

namespace {

bool IsWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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
  for (const char ch : port) {
    if (IsControl(static_cast<unsigned char>(ch))) return false;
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

LineKind ServiceKey::Classify(std::string_view line) const {
  const auto* text = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t size = line.size();
  std::size_t begin = 0;
  while (begin < size && IsWhiteSpace(text[begin])) ++begin;
  if (size - begin < key_.size()) return LineKind::kOther;
  for (std::size_t i = 0; i < key_.size(); ++i) {
    if (upper_[text[begin + i]] != static_cast<unsigned char>(key_[i])) return LineKind::kOther;
  }
  const std::size_t field_end = begin + key_.size();
  if (field_end < size && !IsWhiteSpace(text[field_end]) && text[field_end] != '#') {
    return LineKind::kOther;
  }
  // The service's own line: it stays an entry if a blank is left once its
  // ends are trimmed.
  std::size_t end = size;
  while (end > field_end && IsWhiteSpace(text[end - 1])) --end;
  if (std::memchr(text + field_end, ' ', end - field_end) != nullptr) return LineKind::kEntry;
  return LineKind::kDropped;
}
