// The form a name must have to be written into a log.
#include "log/names/host_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostName, OnlyNamesOfTheFormOfHostNamesPass) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                              "." + std::string(61, 'd');
  struct {
    std::string name;
    size_t written;  // its length as written, 0 when refused
  } cases[] = {
      {"www.example.net", 15},
      {"www.example.net.", 15},  // the final dot is dropped
      {"_dmarc.example", 14},
      {"1st-host.Example", 16},
      {"localhost", 9},
      {label63 + ".example", 71},
      {name253, 253},
      {name253 + ".", 253},
      {"a" + label63 + ".example", 0},  // a label of 64 bytes
      {name253 + "d", 0},               // 254 bytes
      {"evil host.example", 0},
      {"a\",\"admin\":\"true.example", 0},
      {"back\\slash.example", 0},
      {"ctl\x1b[2J.example", 0},
      {"caf\xc3\xa9.example", 0},
      {"foo\\000bar.example", 0},  // a NUL byte, as the answer reader writes it
      {"empty..label", 0},
      {".leading.dot", 0},
      {"two.dots..", 0},
      {".", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.written, host_name_length(c.name.c_str())) << c.name;
}

TEST(HostName, EachRangeOfLabelBytesHoldsAtBothEndsAndNotPastThem) {
  struct {
    char byte;
    bool allowed;
  } cases[] = {
      {'a', true},
      {'z', true},
      {'A', true},
      {'Z', true},
      {'0', true},
      {'9', true},
      {'-', true},
      {'_', true},
      // The bytes just outside each range.
      {'`', false},
      {'{', false},
      {'@', false},
      {'[', false},
      {'/', false},
      {':', false},
      {',', false},
      {'^', false},
      {'\x7f', false},
      {' ', false},
  };
  for (const auto& c : cases) {
    // Alone, first, inside and last in a label.
    for (const std::string& name :
         {std::string(1, c.byte) + ".example", std::string(1, c.byte) + "x.example",
          "x" + std::string(1, c.byte) + "x.example", "host.x" + std::string(1, c.byte)}) {
      EXPECT_EQ(c.allowed ? name.size() : 0u, host_name_length(name.c_str()))
          << "'" << c.byte << "' in " << name;
    }
  }
}

}  // namespace
