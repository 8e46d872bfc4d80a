#include "services/service_entry.h"

#include <gtest/gtest.h>

#include "cp1252_capitals.h"
#include "platform/system/system.h"

namespace {

// What is written for a service is found again as its entry, by any
// case of its name: a second run leaves it as it stands.
TEST(ServiceEntryLine, IsFoundAgainAsTheServicesEntry) {
  const struct {
    const char* name;
    const char* port;
  } cases[] = {{"Kassa", "4711"}, {"k", "abc"}, {"K\xC4SSE", "47-11"}, {"x-y.z", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = ServiceEntryLine(c.name, c.port);
    EXPECT_EQ(ServiceKey(c.name).Classify(line), LineKind::kEntry);
    EXPECT_EQ(line.rfind(std::string(c.name) + " ", 0), 0u) << "the name first, as given: " << line;
  }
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
      // Control characters are no white space, before or after the name.
      {"\x01kassa 3/tcp", LineKind::kOther},
      {"\x1f kassa 3/tcp", LineKind::kOther},
      {"kassa\x01 3/tcp", LineKind::kOther},
      {"\v\fkassa 3/tcp", LineKind::kEntry},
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
      {"4711", true},     {"abc", true},        {"4711-4712", true}, {"\xe4", true},
      {"", false},        {"47 11", false},     {"4711\t", false},   {"\v4711", false},
      {"47\f11", false},  {"4711#x", false},    {"47/11", false},    {"4711/udp", false},
      {"47\n11", false},  {"4711\r", false},    {"\x1b[2J", false},
  };
  for (const auto& c : ports) {
    EXPECT_EQ(IsValidPort(c.port), c.ok) << '"' << c.port << '"';
  }
}

}  // namespace

// Every byte's capital as code page 1252 has it, the pairs written out on
// their own: on Windows this holds them against CharUpperBuffA itself.
TEST(UpperCase, GivesCodePage1252sCapitals) {
  unsigned char expected[256];
  for (int c = 0; c < 256; ++c) expected[c] = static_cast<unsigned char>(c);
  for (const auto& pair : kCp1252Capitals) expected[pair[0]] = pair[1];
  for (int c = 0; c < 256; ++c) {
    char byte = static_cast<char>(c);
    UpperCase(&byte, 1);
    EXPECT_EQ(static_cast<unsigned char>(byte), expected[c]) << "byte 0x" << std::hex << c;
  }
}
