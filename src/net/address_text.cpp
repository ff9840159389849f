/*
 * Turns IPv4 and IPv6 addresses between network-order bytes and text, holding no state between
 * calls. Writing splits 16 bytes into eight groups, picks the zero run to shorten, then prints
 * left to right; a mapped address hands its last four bytes to the IPv4 writer. Reading IPv6
 * gathers groups first and notes where "::" stood, and the bytes are laid out once the group count
 * is known. Its dotted tail goes through the strict IPv4 reader, so both share one set of rules.
 */
#include "net/address_text.h"

#include <cstdio>
#include <cstring>

namespace {

size_t format_ipv4(const unsigned char* address, char* text) {
  return static_cast<size_t>(snprintf(text, ADDRESS_TEXT_SIZE, "%u.%u.%u.%u", address[0],
                                      address[1], address[2], address[3]));
}

}  // namespace

size_t format_address_text(const unsigned char* address, int length, char* text) {
  if (length == 4)
    return format_ipv4(address, text);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of zero groups, if it is two or more long.
  int best = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0)
      ++end;
    // The strict comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    if (end - i > best_length && end - i >= 2) {
      best = i;
      best_length = end - i;
    }
    i = end;
  }
  bool mapped = best == 0 && best_length == 5 && groups[5] == 0xffff;
  int last_group = mapped ? 6 : 8;
  size_t at = 0;
  for (int i = 0; i < last_group;) {
    // A group before the run has already written its own ':', so one more makes "::"; only a run
    // at the start needs both.
    if (i == best) {
      text[at++] = ':';
      if (i == 0)
        text[at++] = ':';
      i += best_length;
      continue;
    }
    at += static_cast<size_t>(snprintf(text + at, ADDRESS_TEXT_SIZE - at, "%x", groups[i]));
    ++i;
    if (i < last_group || mapped)
      text[at++] = ':';
  }
  if (mapped)
    at += format_ipv4(address + 12, text + at);
  text[at] = 0;
  return at;
}

int hex_value(char byte) {
  if (byte >= '0' && byte <= '9')
    return byte - '0';
  if (byte >= 'a' && byte <= 'f')
    return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F')
    return byte - 'A' + 10;
  return -1;
}

bool parse_strict_ipv4(const char* text, size_t length, unsigned char address[4]) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at == length || text[at] != '.')
        return false;
      ++at;
    }
    size_t digits = 0;
    unsigned value = 0;
    // Taking a fourth digit lets the check below refuse it, while the limit keeps value from
    // overflowing on long input.
    while (at < length && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++digits;
      ++at;
    }
    // A leading zero is allowed only as the whole part ("0").
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at - digits] == '0'))
      return false;
    // Parts are stored as they are read, so address may be partly overwritten when the answer is
    // false.
    address[part] = static_cast<unsigned char>(value);
  }
  return at == length;
}

bool parse_ipv6_text(const char* text, size_t length, unsigned char address[16]) {
  unsigned groups[8];
  int count = 0, gap = -1;
  size_t at = 0;
  if (length >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    at = 2;
  } else if (length == 0 || text[0] == ':') {
    return false;
  }
  while (at < length) {
    // The last 32 bits may be dotted IPv4: a '.' before the next ':'.
    size_t next = at;
    while (next < length && text[next] != ':' && text[next] != '.')
      ++next;
    if (next < length && text[next] == '.') {
      unsigned char tail[4];
      // The tail fills two groups, so at most six may precede it. It must also reach the end of
      // the text, since the strict reader refuses leftovers.
      if (count > 6 || !parse_strict_ipv4(text + at, length - at, tail))
        return false;
      groups[count++] = static_cast<unsigned>(tail[0] << 8 | tail[1]);
      groups[count++] = static_cast<unsigned>(tail[2] << 8 | tail[3]);
      break;  // the rest of the text was the IPv4 part
    }
    unsigned value = 0;
    size_t digits = 0;
    while (at < length && hex_value(text[at]) >= 0 && digits < 5) {
      value = value << 4 | static_cast<unsigned>(hex_value(text[at]));
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 4 || count == 8)
      return false;
    groups[count++] = value;
    if (at == length)
      break;
    if (text[at] != ':')
      return false;
    ++at;
    if (at < length && text[at] == ':') {
      if (gap >= 0)
        return false;
      // The index of the group that will follow the zeros; it equals the final count when "::"
      // ends the text.
      gap = count;
      ++at;
    } else if (at == length) {
      return false;  // a single ':' at the end
    }
  }
  // "::" must stand for at least one group, hence at most seven written ones with it. Nothing has
  // been stored in address before this point.
  if (gap < 0 ? count != 8 : count > 7)
    return false;
  int zeros = 8 - count;
  int out = 0;
  for (int i = 0; i < count; ++i) {
    // For "1::2", count is 2, gap 1 and zeros 6: group 0 gets 1, groups 1 to 6 get zero, and group
    // 7 gets 2.
    if (i == gap) {
      for (int z = 0; z < zeros; ++z, ++out)
        address[2 * out] = address[2 * out + 1] = 0;
    }
    address[2 * out] = static_cast<unsigned char>(groups[i] >> 8);
    address[2 * out + 1] = static_cast<unsigned char>(groups[i]);
    ++out;
  }
  for (; out < 8; ++out)  // the gap at the end ("1::")
    address[2 * out] = address[2 * out + 1] = 0;
  return true;
}

bool ipv4_of_mapped(const unsigned char address[16], unsigned char ipv4[4]) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(address, prefix, sizeof prefix) != 0)
    return false;
  memcpy(ipv4, address + 12, 4);
  return true;
}
