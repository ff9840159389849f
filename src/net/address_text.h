// Addresses written as text, the way people and tools write them.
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

#endif  // REVNAME_NET_ADDRESS_TEXT_H_
