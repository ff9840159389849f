// The ranges of --skip and --only: CIDR text, the named lists, and which
// addresses a range holds at its edges.
#include "log/text/address_ranges.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Whether text (IPv4 or IPv6) lies in the ranges.
bool holds(const std::vector<address_range>& ranges, const char* text) {
  unsigned char address[16];
  // The text alone picks the family: inet_pton takes only dotted IPv4 here, so everything else is
  // tried as IPv6. The length passed on, 4 or 16, tells the ranges how many bytes of the buffer
  // were filled.
  if (inet_pton(AF_INET, text, address) == 1)
    return in_address_ranges(ranges, address, 4);
  EXPECT_EQ(1, inet_pton(AF_INET6, text, address)) << text;
  return in_address_ranges(ranges, address, 16);
}

TEST(AddressRanges, ReadsCidrTextAndRefusesWhatIsNone) {
  struct {
    const char* text;
    bool good;
  } cases[] = {
      {"10.0.0.0/8", true},
      {"192.0.2.1", true},
      {"192.0.2.1/32", true},
      {"0.0.0.0/0", true},
      {"2001:db8::/32", true},
      {"::/0", true},
      {"::1/128", true},
      {"private", true},
      {"special", true},
      {"10.0.0.1/8", false},  // bits set past the prefix
      {"10.0.0.0/33", false},
      {"2001:db8::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/08", false},  // a leading zero
      {"10.0.0.0/-1", false},
      {"10.0.0.0/8x", false},
      {"010.0.0.0/8", false},
      {"Private", false},
      {"", false},
      {"/8", false},
      {"2001:db8::/32/1", false},
  };
  for (const auto& c : cases) {
    // A new vector for each case, so the emptiness check below sees only what this text added.
    std::vector<address_range> ranges;
    EXPECT_EQ(c.good, add_address_ranges(c.text, &ranges)) << c.text;
    // A refused text must add nothing, even when its start reads well, as in 2001:db8::/32/1.
    if (!c.good) {
      EXPECT_TRUE(ranges.empty()) << c.text;
    }
  }
}

TEST(AddressRanges, HoldTheirEdgesAndNothingPast) {
  struct {
    const char* range;
    // Mostly the first and last address of the range against their neighbours outside. A prefix
    // may end inside a byte: /12 fixes the top four bits of the second byte, so 16 to 31 are in,
    // 15 and 32 out.
    std::vector<const char*> in, out;
  } cases[] = {
      {"172.16.0.0/12", {"172.16.0.0", "172.31.255.255"}, {"172.15.255.255", "172.32.0.0"}},
      {"100.64.0.0/10", {"100.64.0.0", "100.127.255.255"}, {"100.63.255.255", "100.128.0.0"}},
      {"192.0.2.7", {"192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255"}, {"::", "2001:db8::1"}},  // no IPv6 in it
      {"fe80::/10", {"fe80::", "febf:ffff::1"}, {"fe7f:ffff::", "fec0::"}},
      {"2001:db8::/33", {"2001:db8::1", "2001:db8:7fff::1"}, {"2001:db8:8000::", "10.0.0.1"}},
      {"::/0", {"::", "ffff::1"}, {"0.0.0.0"}},
  };
  for (const auto& c : cases) {
    std::vector<address_range> ranges;
    // Stops here on failure, since with no range every "out" check would pass for nothing.
    ASSERT_TRUE(add_address_ranges(c.range, &ranges)) << c.range;
    for (const char* text : c.in)
      EXPECT_TRUE(holds(ranges, text)) << c.range << " " << text;
    for (const char* text : c.out)
      EXPECT_FALSE(holds(ranges, text)) << c.range << " " << text;
  }
}

TEST(AddressRanges, TheNamedListsHoldWhatTheirRegistriesSay) {
  std::vector<address_range> private_ranges, special;
  ASSERT_TRUE(add_address_ranges("private", &private_ranges));
  ASSERT_TRUE(add_address_ranges("special", &special));
  for (const char* text : {"10.1.2.3", "172.20.0.1", "192.168.255.255", "127.0.0.1", "169.254.1.1",
                           "fd12:3456::1", "fc00::1", "::1", "fe80::1"})
    EXPECT_TRUE(holds(private_ranges, text)) << text;
  for (const char* text : {"100.64.0.1", "192.0.2.1", "8.8.8.8", "2001:db8::1", "::", "11.0.0.1"})
    EXPECT_FALSE(holds(private_ranges, text)) << text;
  for (const char* text :
       {"0.1.2.3", "100.64.0.1", "192.0.0.8", "192.0.2.1", "198.18.0.1", "198.51.100.1",
        "203.0.113.255", "240.0.0.1", "255.255.255.255", "2001:db8::1", "64:ff9b::1", "2002::1",
        "::ffff:1.2.3.4", "3fff::1", "fe80::1", "10.0.0.1"})
    EXPECT_TRUE(holds(special, text)) << text;
  for (const char* text : {"8.8.8.8", "1.1.1.1", "193.0.2.1", "2a00:1450::1", "2001:4860::8888"})
    EXPECT_FALSE(holds(special, text)) << text;
}

}  // namespace
