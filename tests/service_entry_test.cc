#include "services/service_entry.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceEntryLine, NameBlankPortTcp) {
  EXPECT_EQ(ServiceEntryLine("Kassa", "4711"), "Kassa 4711/TCP");
}

TEST(ServiceKey, ClassifiesByFirstField) {
  const struct {
    const char* line;
    LineKind kind;
  } cases[] = {
      {"kassa 5000/tcp", LineKind::kEntry},
      {"KASSA 5000/tcp # alt", LineKind::kEntry},
      {" \t kassa  5000/tcp  ", LineKind::kEntry},
      {"kassa\t5000/tcp", LineKind::kDropped},   // no blank left
      {"kassa", LineKind::kDropped},
      {"  kassa \t", LineKind::kDropped},        // trimmed to the name
      {"kassa#x y", LineKind::kEntry},
      {"kassandra 1/tcp", LineKind::kOther},
      {"mykassa 1/tcp", LineKind::kOther},
      {"foo 1/tcp kassa", LineKind::kOther},
      {"# kassa", LineKind::kOther},
      {"kass", LineKind::kOther},
      {"", LineKind::kOther},
  };
  const ServiceKey key("Kassa");
  for (const auto& c : cases) {
    EXPECT_EQ(key.Classify(c.line), c.kind) << '"' << c.line << '"';
  }
}

TEST(Arguments, RefusesWhatWouldCorruptTheFile) {
  const struct {
    std::string name;
    bool ok;
  } names[] = {
      {"Kassa", true},       {"k\xe4sse", true},  {"a-b_c.d", true},
      {"", false},           {"Kassa Neu", false}, {"Kassa\t", false},
      {"#Kassa", false},     {"Ka#ssa", false},    {"Kas\nsa", false},
      {"Kas\rsa", false},    {"Kas\x7fsa", false}, {std::string("K\0a", 3), false},
  };
  for (const auto& c : names) {
    EXPECT_EQ(IsValidServiceName(c.name), c.ok) << '"' << c.name << '"';
  }
  const struct {
    std::string port;
    bool ok;
  } ports[] = {
      {"4711", true}, {"abc", true}, {"47 11", true}, {"", true},
      {"47\n11", false}, {"4711\r", false}, {"\x1b[2J", false},
  };
  for (const auto& c : ports) {
    EXPECT_EQ(IsValidPort(c.port), c.ok) << '"' << c.port << '"';
  }
}

}  // namespace
