// The text rules of revname-log: see log_line.h.
#include "log_line.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is_separator(char byte) {
  return byte == ' ' || byte == '\t';
}

}  // namespace

// A CR goes only when an LF followed it: "ab\r\n" gives 2, while "ab\r" without an LF keeps its 3
// bytes.
size_t line_text_length(const char* line, size_t length) {
  if (length > 0 && line[length - 1] == '\n') {
    --length;
    if (length > 0 && line[length - 1] == '\r')
      --length;
  }
  return length;
}

int find_field(const char* text, size_t length, int field, size_t* start, size_t* field_length) {
  if (field < 1)
    return 0;
  size_t at = 0;
  for (int number = 1;; ++number) {
    // Skipping the whole run of separators first means no field is ever empty: in "a  b" field 2
    // starts at 3 with length 1, and trailing blanks add no field.
    while (at < length && is_separator(text[at]))
      ++at;
    if (at == length)
      return 0;
    size_t begin = at;
    while (at < length && !is_separator(text[at]))
      ++at;
    if (number == field) {
      *start = begin;
      *field_length = at - begin;
      return 1;
    }
  }
}

int parse_strict_ipv4(const char* text, size_t length, unsigned char address[4]) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at == length || text[at] != '.')
        return 0;
      ++at;
    }
    size_t digits = 0;
    unsigned value = 0;
    // Stopping at four digits keeps value at 9999 or less, so it cannot overflow, yet still lets
    // the check below see that a part such as "1234" is too long.
    while (at < length && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++digits;
      ++at;
    }
    // A leading zero is allowed only as the whole part ("0").
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at - digits] == '0'))
      return 0;
    address[part] = static_cast<unsigned char>(value);
  }
  return at == length;
}

char* replace_field(const char* line, size_t length, size_t start, size_t field_length,
                    const char* name, size_t name_length, size_t* new_length) {
  size_t size = length - field_length + name_length;
  // malloc(0) may answer null, which the caller would take for lack of memory.
  char* out = static_cast<char*>(malloc(size ? size : 1));
  if (!out)
    return nullptr;
  memcpy(out, line, start);
  memcpy(out + start, name, name_length);
  memcpy(out + start + name_length, line + start + field_length, length - start - field_length);
  *new_length = size;
  return out;
}
