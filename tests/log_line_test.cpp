// The text rules of revname-log: fields, strict IPv4 text and the rewrite
// of one field, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/text/log_line.h"
#include "net/address_text.h"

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
  ASSERT_TRUE(parse_strict_ipv4("192.0.2.254", 11, bytes));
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

namespace {

TEST(LogLineTest, AddressesThatStandAsWordsAnywhereInALine) {
  struct {
    std::string line;
    std::vector<std::string> found;  // each address's text in the line
  } cases[] = {
      {"sshd[411]: Failed password for root from 203.0.113.9 port 52113 ssh2", {"203.0.113.9"}},
      {"kernel: IN=eth0 OUT= SRC=198.51.100.7 DST=192.0.2.10 LEN=60",
       {"198.51.100.7", "192.0.2.10"}},
      {"postfix/smtpd[9]: connect from unknown[192.0.2.10]", {"192.0.2.10"}},
      {"squid: 192.0.2.10:8080 -> [2001:db8::1]:443", {"192.0.2.10", "2001:db8::1"}},  // ports stay
      {"blocked 10.1.2.3.", {"10.1.2.3"}},       // a sentence's end is not part of it
      {"from 10.1.2.3: refused", {"10.1.2.3"}},  // nor a phrase's ':'
      // a port and a phrase's ':' (murmur, perdition), and a zone id
      {"Rejected connection from 192.0.2.1:29530: Invalid server password", {"192.0.2.1"}},
      {"from fe80::1%eth0 port 22", {"fe80::1"}},
      {"fe80::1 ::1 ::ffff:192.0.2.10.", {"fe80::1", "::1", "::ffff:192.0.2.10"}},
      // a mapped address and its port, as dropbear writes a client
      {"from ::ffff:198.51.100.215:60495 and ::FFFF:10.0.0.1:22:",
       {"::ffff:198.51.100.215", "::FFFF:10.0.0.1"}},
      {"2001:0db8:0000:0000:0000:0000:0000:0001,1::",
       {"2001:0db8:0000:0000:0000:0000:0000:0001", "1::"}},
      {"a,192.0.2.10,b (192.0.2.11) \"192.0.2.12\" /192.0.2.13/ <192.0.2.14>",
       {"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14"}},
      {"\t192.0.2.10\r\n", {"192.0.2.10"}},
      // Not addresses: more parts, letters or '_' next to it, a leading zero,
      // a part over 255, two dots after it, a port over 65535.
      {"10.1.2.3.4 v10.1.2.3 10.1.2.3x x_10.1.2.3 10.1.2.3_ 010.1.2.3 10.1.2.256 10.1.2.3..", {}},
      {"10.1.2.3:65536 10.1.2.3:8x", {}},
      // Two ':' after a port, a ':' after a port too large, times with a
      // trailing ':', a MAC with one.
      {"10.1.2.3:80:: 10.1.2.3:65536: at 10:00:00: 00:1a:2b:3c:4d:5e:", {}},
      // A time, a MAC address, a date, a version with three parts, hex words.
      {"at 10:00:00 mac 00:1a:2b:3c:4d:5e on 2026.12.23 v1.2.3 cafe:babe deadbeef", {}},
      // Malformed IPv6: two gaps, nine groups, a group of five digits, a
      // single ':' at either end, an IPv4 tail not last.
      {"1::2::3 1:2:3:4:5:6:7:8:9 12345::1 :1:2:3:4:5:6:7 1:2:3:4:5:6:7: ::1.2.3.4:5", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    address_span spans[8];
    size_t count = find_addresses(c.line.data(), c.line.size(), spans, 8);
    std::vector<std::string> found;
    for (size_t i = 0; i < count; ++i)
      found.push_back(c.line.substr(spans[i].start, spans[i].length));
    EXPECT_EQ(c.found, found) << c.line;
  }
}

TEST(LogLineTest, MappedAddressesAndZoneIds) {
  struct {
    const char* text;
    bool mapped;
    unsigned char ipv4[4];
  } mapped[] = {
      {"::ffff:192.0.2.14", true, {192, 0, 2, 14}},
      {"::FFFF:c000:20e", true, {192, 0, 2, 14}},  // the same in hex groups
      {"::192.0.2.14", false, {}},                 // IPv4-compatible, not mapped
      {"64:ff9b::192.0.2.14", false, {}},          // NAT64's prefix
      {"::fffe:192.0.2.14", false, {}},
  };
  for (const auto& c : mapped) {
    unsigned char address[16], ipv4[4] = {};
    ASSERT_TRUE(parse_ipv6_text(c.text, strlen(c.text), address)) << c.text;
    EXPECT_EQ(c.mapped, ipv4_of_mapped(address, ipv4)) << c.text;
    if (c.mapped) {
      EXPECT_EQ(0, memcmp(c.ipv4, ipv4, 4)) << c.text;
    }
  }
  struct {
    const char* text;
    size_t length;  // 0: not a zone id
  } zones[] = {
      {"%eth0", 5},  {"%3", 2},     {"%en0.100", 8}, {"%wg-vpn_1~", 10}, {"%", 0},  // empty
      {"eth0", 0},                                                                  // no '%'
      {"%eth 0", 0}, {"%eth0]", 0}, {"%%", 0},
  };
  for (const auto& c : zones)
    EXPECT_EQ(c.length, zone_id_length(c.text, strlen(c.text))) << c.text;
}

TEST(LogLineTest, Ipv6TextGivesTheBytesTheSystemGives) {
  const char* const texts[] = {"::",
                               "::1",
                               "1::",
                               "fe80::1",
                               "2001:db8::8:800:200c:417a",
                               "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
                               "::ffff:192.0.2.10",
                               "64:ff9b::192.0.2.10",
                               "1:2:3:4:5:6:7::",
                               "::2:3:4:5:6:7:8",
                               "1:2:3:4:5:6:1.2.3.4",
                               "FFFF::ABCD"};
  for (const char* text : texts) {
    unsigned char ours[16], system[16];
    ASSERT_EQ(1, inet_pton(AF_INET6, text, system)) << text;
    ASSERT_TRUE(parse_ipv6_text(text, strlen(text), ours)) << text;
    EXPECT_EQ(0, memcmp(ours, system, 16)) << text;
  }
}

TEST(LogLineTest, SpansAreReplacedAndTheRestKept) {
  std::string line = "a 10.0.0.1:80 b [::1]:443 c 10.0.0.2\n";
  address_span spans[4];
  size_t count = find_addresses(line.data(), line.size(), spans, 4);
  ASSERT_EQ(3u, count);
  const char* names[] = {"one.example", nullptr, "two"};  // the second has no name
  const size_t lengths[] = {11, 0, 3};
  size_t length = 0;
  char* out = replace_spans(line.data(), line.size(), spans, names, lengths, count, &length);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ("a one.example:80 b [::1]:443 c two\n", std::string(out, length));
  free(out);
}

}  // namespace
