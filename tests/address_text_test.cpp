// Addresses written as text: each case is parsed by the C library and
// written back by us, in the form people and tools write.
#include "net/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string written(const char* text) {
  unsigned char address[16];
  bool ipv6 = std::string(text).find(':') != std::string::npos;
  EXPECT_EQ(1, inet_pton(ipv6 ? AF_INET6 : AF_INET, text, address)) << text;
  char out[ADDRESS_TEXT_SIZE];
  size_t length = format_address_text(address, ipv6 ? 16 : 4, out);
  EXPECT_EQ(strlen(out), length);
  return out;
}

TEST(AddressText, TheUsualForms) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"fe80::1:2:3:4", "fe80::1:2:3:4"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // mapped: a dotted tail
      {"64:ff9b::192.0.2.10", "64:ff9b::c000:20a"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, written(c.in)) << c.in;
    // As the C library writes them too.
    unsigned char address[16];
    char library[INET6_ADDRSTRLEN];
    bool ipv6 = std::string(c.in).find(':') != std::string::npos;
    inet_pton(ipv6 ? AF_INET6 : AF_INET, c.in, address);
    EXPECT_STREQ(inet_ntop(ipv6 ? AF_INET6 : AF_INET, address, library, sizeof library), c.out);
  }
}

}  // namespace
