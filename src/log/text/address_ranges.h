// Ranges of addresses that a user leaves alone (--skip) or keeps to
// (--only): CIDR prefixes of IPv4 and IPv6, and named lists of them.
#ifndef REVNAME_LOG_TEXT_ADDRESS_RANGES_H_
#define REVNAME_LOG_TEXT_ADDRESS_RANGES_H_

#include <cstddef>
#include <vector>

// One prefix: the first `bits` bits of `address` (length 4 or 16).
struct address_range {
  unsigned char address[16];
  int length;
  int bits;
};

// Adds to ranges what text names: ADDRESS/BITS (IPv4 or IPv6; the bits
// past the prefix must be zero), an ADDRESS alone (all its bits), or a
// list's name: "private" (RFC 1918, RFC 4193, loopback, link-local) or
// "special" (IANA's IPv4 and IPv6 special-purpose registries). False,
// with ranges as they were, when text is none of these.
bool add_address_ranges(const char* text, std::vector<address_range>* ranges);

// Whether the address (length 4 or 16) lies in one of the ranges. An
// IPv4 address is not in an IPv6 range, nor the other way round.
bool in_address_ranges(const std::vector<address_range>& ranges, const unsigned char* address,
                       int length);

#endif  // REVNAME_LOG_TEXT_ADDRESS_RANGES_H_
