// The text rules of revname-log: fields, strict IPv4 text and the rewrite
// of one field, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log/log_line.h"

namespace {

TEST(LogLineTest, LineEndsAreNotText) {
  struct {
    std::string line;
    size_t text;
  } cases[] = {
      {"a b\n", 3},  {"a b\r\n", 3}, {"a b", 3},  // the last line of a file, with no line end
      {"a\rb\n", 3},                              // a CR inside the line is text
      {"a b\r", 4},                               // a CR alone at the end is text too
      {"\n", 0},     {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.text, line_text_length(c.line.data(), c.line.size())) << c.line;
}

TEST(LogLineTest, FieldsAreRunsBetweenSpacesAndTabs) {
  struct {
    std::string text;
    int field;
    std::string found;  // "" when the line has no such field
  } cases[] = {
      {"10.0.0.1 - - [x]", 1, "10.0.0.1"},
      {"10.0.0.1 - - [x]", 4, "[x]"},
      {"  \t10.0.0.1  x", 1, "10.0.0.1"},  // leading blanks come before field 1
      {"a\t\tb", 2, "b"},
      {"a b", 3, ""},
      {"", 1, ""},
      {"   ", 1, ""},
      {std::string("a\0b c", 5), 1, std::string("a\0b", 3)},  // NUL is a byte like any other
      {"a b", 0, ""},                                         // fields count from 1
  };
  for (const auto& c : cases) {
    size_t start = 0, length = 0;
    int found = find_field(c.text.data(), c.text.size(), c.field, &start, &length);
    EXPECT_EQ(!c.found.empty(), found == 1) << c.text << " field " << c.field;
    if (found) {
      EXPECT_EQ(c.found, c.text.substr(start, length));
    }
  }
}

TEST(LogLineTest, OnlyStrictDottedQuadsAreIpv4) {
  struct {
    const char* text;
    bool address;
  } cases[] = {
      {"10.0.0.1", true},    {"255.255.255.255", true},
      {"0.0.0.0", true},     {"010.0.0.1", false},  // a leading zero (octal to inet_addr)
      {"10.1", false},                              // the short forms of inet_addr
      {"167772161", false},  {"0x7f.0.0.1", false},
      {"256.0.0.1", false},  {"1.2.3.4.", false},
      {"1.2.3", false},      {"1..2.3", false},
      {"1.2.3.4 ", false},   {"", false},
      {"1.2.3.0004", false},
  };
  for (const auto& c : cases) {
    unsigned char bytes[4];
    EXPECT_EQ(c.address, parse_strict_ipv4(c.text, strlen(c.text), bytes) == 1) << c.text;
  }
  unsigned char bytes[4];
  ASSERT_EQ(1, parse_strict_ipv4("192.0.2.254", 11, bytes));
  EXPECT_EQ(192, bytes[0]);
  EXPECT_EQ(254, bytes[3]);
}

TEST(LogLineTest, ReplacingAFieldKeepsEveryOtherByte) {
  std::string line("a\t10.0.0.1  \0z\r\n", 17);
  size_t length = 0;
  char* out = replace_field(line.data(), line.size(), 2, 8, "host.test", 9, &length);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(std::string("a\thost.test  \0z\r\n", 18), std::string(out, length));
  free(out);
}

}  // namespace
