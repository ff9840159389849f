/*
 * Turns address bytes into text: 4 bytes go straight to dotted form, 16 are read as eight groups
 * whose longest zero run is found before anything is written.
 */
#include "net/address_text.h"

#include <cstdio>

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
    // The strict comparison keeps the first of two equal runs: 1:0:0:2:0:0:3:4 gives 1::2:0:0:3:4.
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
    if (i == best) {
      // A group before the run has already written its own colon, so one more makes "::"; a run at
      // the start has none before it and needs both. 2001:db8::1 is written as "2001:", "db8:",
      // ":", "1".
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
