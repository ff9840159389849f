// Address text for filters, the same on every system over the system
// layer's own conversion.
#include <cstring>

#include "platform/platform.h"
#include "system/system.h"

int platform_parse_ipv6(const char* text, size_t length, unsigned char address[16]) {
  // Longer than any IPv6 text; the conversion wants a NUL-terminated copy.
  char copy[64];
  if (length == 0 || length >= sizeof copy || memchr(text, '\0', length))
    return 0;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return system_parse_ipv6(copy, address);
}
