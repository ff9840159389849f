#include "log/text/address_ranges.h"

#include <cstring>

#include "log/text/log_line.h"
#include "net/address_text.h"

namespace {

// The lists a name stands for.
const char* const PRIVATE_RANGES[] = {
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",  // RFC 1918
    "fc00::/7",                                           // RFC 4193
    "127.0.0.0/8",    "::1/128",                          // loopback
    "169.254.0.0/16", "fe80::/10",                        // link-local
};

// IANA's special-purpose address registries (RFC 6890 and its updates).
const char* const SPECIAL_RANGES[] = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",      "127.0.0.0/8",     "169.254.0.0/16",
    "172.16.0.0/12",  "192.0.0.0/24",   "192.0.2.0/24",       "192.31.196.0/24", "192.52.193.0/24",
    "192.88.99.0/24", "192.168.0.0/16", "192.175.48.0/24",    "198.18.0.0/15",   "198.51.100.0/24",
    "203.0.113.0/24", "240.0.0.0/4",    "255.255.255.255/32", "::/128",          "::1/128",
    "::ffff:0:0/96",  "64:ff9b::/96",   "64:ff9b:1::/48",     "100::/64",        "2001::/23",
    "2001:db8::/32",  "2002::/16",      "2620:4f:8000::/48",  "3fff::/20",       "5f00::/16",
    "fc00::/7",       "fe80::/10",
};

// Whether the bits of address past the first `bits` are all zero.
bool host_bits_zero(const unsigned char* address, int length, int bits) {
  for (int bit = bits; bit < length * 8; ++bit) {
    if (address[bit / 8] & (0x80 >> (bit % 8)))
      return false;
  }
  return true;
}

// One ADDRESS[/BITS]: true with range set.
bool parse_range(const char* text, address_range* range) {
  size_t length = strlen(text);
  const char* slash = static_cast<const char*>(memchr(text, '/', length));
  size_t address_length = slash ? static_cast<size_t>(slash - text) : length;
  if (parse_strict_ipv4(text, address_length, range->address))
    range->length = 4;
  else if (parse_ipv6_text(text, address_length, range->address))
    range->length = 16;
  else
    return false;
  range->bits = range->length * 8;
  if (slash) {
    const char* digits = slash + 1;
    size_t count = strlen(digits);
    // At most three digits keep bits at 999 or less, so the sum below cannot overflow. /0 passes,
    // /08 does not.
    if (count == 0 || count > 3 || (count > 1 && digits[0] == '0'))
      return false;
    int bits = 0;
    for (size_t i = 0; i < count; ++i) {
      if (digits[i] < '0' || digits[i] > '9')
        return false;
      bits = bits * 10 + (digits[i] - '0');
    }
    if (bits > range->length * 8)
      return false;
    range->bits = bits;
  }
  return host_bits_zero(range->address, range->length, range->bits);
}

template <size_t N>
void add_list(const char* const (&list)[N], std::vector<address_range>* ranges) {
  for (const char* text : list) {
    address_range range;
    if (parse_range(text, &range))
      ranges->push_back(range);
  }
}

}  // namespace

bool add_address_ranges(const char* text, std::vector<address_range>* ranges) {
  if (strcmp(text, "private") == 0) {
    add_list(PRIVATE_RANGES, ranges);
    return true;
  }
  if (strcmp(text, "special") == 0) {
    add_list(SPECIAL_RANGES, ranges);
    return true;
  }
  address_range range;
  if (!parse_range(text, &range))
    return false;
  ranges->push_back(range);
  return true;
}

bool in_address_ranges(const std::vector<address_range>& ranges, const unsigned char* address,
                       int length) {
  for (const address_range& range : ranges) {
    if (range.length != length)
      continue;
    int whole = range.bits / 8, rest = range.bits % 8;
    if (memcmp(range.address, address, static_cast<size_t>(whole)) != 0)
      continue;
    // Besides ending a match on whole bytes, this keeps address[whole] in bounds: a full-length
    // prefix has whole equal to length.
    if (rest == 0)
      return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((address[whole] & mask) == range.address[whole])
      return true;
  }
  return false;
}
