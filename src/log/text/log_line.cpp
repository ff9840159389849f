// The text rules of revname-log: see log_line.h.
#include "log/text/log_line.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is_separator(char byte) {
  return byte == ' ' || byte == '\t';
}

bool is_digit(char byte) {
  return byte >= '0' && byte <= '9';
}

// Bytes an address is written with.
bool is_address_byte(char byte) {
  // The letters a to f count, so a word like "bad" forms a run too; address_in_run then turns it
  // down.
  return hex_value(byte) >= 0 || byte == ':' || byte == '.';
}

// Bytes that make a word go on: letters, digits and '_'.
bool is_word_byte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || is_digit(byte) ||
         byte == '_';
}

// Tries the address bytes [start, end), bounded on both sides, as one of
// the forms of find_addresses: true with *span set when it is one.
bool address_in_run(const char* text, size_t start, size_t end, address_span* span) {
  // One '.' after it ends a sentence.
  if (end - start > 1 && text[end - 1] == '.' && text[end - 2] != '.')
    --end;
  const char* run = text + start;
  size_t length = end - start;
  const char* colon = static_cast<const char*>(memchr(run, ':', length));
  span->start = start;
  if (!colon) {
    span->length = length;
    span->address_length = 4;
    return parse_strict_ipv4(run, length, span->address);
  }
  if (parse_ipv6_text(run, length, span->address)) {
    span->length = length;
    span->address_length = 16;
    return true;
  }
  // IPv4 and a port (digits to the end of the run), or IPv4 and a ':' that
  // ends a phrase ("from 10.1.2.3: refused"), or both ("from
  // 10.1.2.3:29530: refused").
  size_t address_length = static_cast<size_t>(colon - run);
  if (length > address_length + 2 && run[length - 1] == ':')
    --length;
  // Or an IPv4-mapped address (::ffff:a.b.c.d) and a port: nothing goes on
  // from its dotted quad, so the digits after it are a port, as dropbear
  // writes a client ("from ::ffff:192.0.2.1:60495").
  unsigned char ipv4[4];
  size_t tail = length;
  while (tail > 0 && run[tail - 1] != ':')
    --tail;
  tail = tail > 0 ? tail - 1 : 0;  // (the last ':')
  if (run + tail != colon && memchr(run, '.', tail) &&
      is_port_text(run + tail + 1, length - tail - 1) &&
      parse_ipv6_text(run, tail, span->address) && ipv4_of_mapped(span->address, ipv4)) {
    span->length = tail;
    span->address_length = 16;
    return true;
  }
  unsigned port = 0;
  for (size_t i = address_length + 1; i < length; ++i) {
    if (!is_digit(run[i]) || (port = port * 10 + static_cast<unsigned>(run[i] - '0')) > 65535)
      return false;
  }
  span->length = address_length;
  span->address_length = 4;
  return parse_strict_ipv4(run, address_length, span->address);
}

}  // namespace

// A '\r' goes only together with a '\n' after it: "ab\r\n" gives 2, but "ab\r" gives 3.
size_t line_text_length(const char* line, size_t length) {
  if (length > 0 && line[length - 1] == '\n') {
    --length;
    if (length > 0 && line[length - 1] == '\r')
      --length;
  }
  return length;
}

// Fields count from 1, and a run of spaces and tabs is one separator: in "a  b" field 2 starts at
// 3. Leading separators make no empty field, and the outputs are untouched on false.
bool find_field(const char* text, size_t length, int field, size_t* start, size_t* field_length) {
  if (field < 1)
    return false;
  size_t at = 0;
  for (int number = 1;; ++number) {
    while (at < length && is_separator(text[at]))
      ++at;
    if (at == length)
      return false;
    size_t begin = at;
    while (at < length && !is_separator(text[at]))
      ++at;
    if (number == field) {
      *start = begin;
      *field_length = at - begin;
      return true;
    }
  }
}

bool is_port_text(const char* text, size_t length) {
  if (length == 0 || length > 5)
    return false;
  unsigned port = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!is_digit(text[i]))
      return false;
    port = port * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return port <= 65535;
}

// All of text must be the zone, '%' included: "%eth0" gives 5, while "%" alone or any other byte
// in it gives 0.
size_t zone_id_length(const char* text, size_t length) {
  if (length < 2 || text[0] != '%')
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!is_word_byte(text[i]) && text[i] != '.' && text[i] != '-' && text[i] != '~')
      return 0;
  }
  return length;
}

size_t find_addresses(const char* text, size_t length, address_span* spans, size_t most) {
  size_t found = 0;
  size_t at = 0;
  while (at < length && found < most) {
    if (!is_address_byte(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < length && is_address_byte(text[end]))
      ++end;
    bool bounded =
        (at == 0 || !is_word_byte(text[at - 1])) && (end == length || !is_word_byte(text[end]));
    if (bounded && address_in_run(text, at, end, &spans[found]))
      ++found;
    // Moves past the whole run whether or not it was an address, so no piece of a refused run is
    // tried. Spans therefore come out in order and apart, as replace_spans needs.
    at = end;
  }
  return found;
}

// Spans must be in order and not overlap, as the copy only moves forward. A null name leaves its
// span as it was. The caller frees the result; null means no memory, with *new_length not set.
char* replace_spans(const char* line, size_t length, const address_span* spans,
                    const char* const* names, const size_t* name_lengths, size_t count,
                    size_t* new_length) {
  size_t size = length;
  for (size_t i = 0; i < count; ++i) {
    if (names[i])
      size = size - spans[i].length + name_lengths[i];
  }
  // malloc(0) may return null, which would look like a failure.
  char* out = static_cast<char*>(malloc(size ? size : 1));
  if (!out)
    return nullptr;
  size_t from = 0, to = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!names[i])
      continue;
    memcpy(out + to, line + from, spans[i].start - from);
    to += spans[i].start - from;
    memcpy(out + to, names[i], name_lengths[i]);
    to += name_lengths[i];
    from = spans[i].start + spans[i].length;
  }
  memcpy(out + to, line + from, length - from);
  *new_length = size;
  return out;
}

// The field must lie within the line, or the length of the last copy would wrap. The result is
// freed by the caller, as with replace_spans.
char* replace_field(const char* line, size_t length, size_t start, size_t field_length,
                    const char* name, size_t name_length, size_t* new_length) {
  size_t size = length - field_length + name_length;
  char* out = static_cast<char*>(malloc(size ? size : 1));
  if (!out)
    return nullptr;
  memcpy(out, line, start);
  memcpy(out + start, name, name_length);
  memcpy(out + start + name_length, line + start + field_length, length - start - field_length);
  *new_length = size;
  return out;
}
