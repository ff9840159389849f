// Addresses as text, the way people and tools write them: read, and
// written.
#ifndef REVNAME_NET_ADDRESS_TEXT_H_
#define REVNAME_NET_ADDRESS_TEXT_H_

#include <cstddef>

// Room for the longest text, its NUL included.
const size_t ADDRESS_TEXT_SIZE = 46;

// Writes address (length 4 or 16, network order) as dotted IPv4 or as
// IPv6 in its recommended form (lower case, no leading zeros, the longest
// run of two or more zero groups, the first of equals, as "::", an
// IPv4-mapped address with a dotted tail), NUL-terminated. Answers its
// length.
size_t format_address_text(const unsigned char* address, int length, char* text);

// The value of a hex digit (either case), or -1 for any other byte.
int hex_value(char byte);

// Whether text is a dotted IPv4 address in the strict form: four decimal
// parts of 0 to 255, no leading zeros, nothing else. True with the 4
// bytes in network order.
bool parse_strict_ipv4(const char* text, size_t length, unsigned char address[4]);

// Whether text is an IPv6 address in one of its text forms: eight groups
// of 1 to 4 hex digits, one run of zero groups written "::", the last 32
// bits as dotted IPv4 (strict). True with the 16 bytes.
bool parse_ipv6_text(const char* text, size_t length, unsigned char address[16]);

// Whether an IPv6 address is an IPv4-mapped one (::ffff:a.b.c.d, as
// servers that take both write their IPv4 clients): true with the IPv4
// address it holds.
bool ipv4_of_mapped(const unsigned char address[16], unsigned char ipv4[4]);

#endif  // REVNAME_NET_ADDRESS_TEXT_H_
