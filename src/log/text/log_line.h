// The text rules of revname-log, free of any system service so that they
// can be tested and fuzzed alone: where a line ends, which bytes are its
// fields, where an address stands in it (its forms are net/address_text's),
// and the line with a name in place of that field.
#ifndef REVNAME_LOG_TEXT_LOG_LINE_H_
#define REVNAME_LOG_TEXT_LOG_LINE_H_

#include <cstddef>

#include "net/address_text.h"

// Length of a line's text without its line end (LF, or CR LF).
size_t line_text_length(const char* line, size_t length);

// Finds field number `field` (from 1) of text: fields are runs of bytes
// other than space and tab, separated by runs of them. True with *start
// and *field_length set when the line has that field.
bool find_field(const char* text, size_t length, int field, size_t* start, size_t* field_length);

// Whether text, all of it, is an IPv6 zone id as written after an address
// ("%eth0", "%3"): '%' and letters, digits, '_', '.', '-' or '~'. Its
// length when it is, 0 when not.
size_t zone_id_length(const char* text, size_t length);

// Whether text[0, length) is a port: 1 to 5 digits, at most 65535.
bool is_port_text(const char* text, size_t length);

// An address found in a line: its bytes [start, start + length).
struct address_span {
  size_t start, length;
  unsigned char address[16];
  int address_length;  // 4 or 16
};

// Finds the addresses that stand as words in text, in order, up to `most`
// of them: strict IPv4, maybe with ":PORT" after it and maybe a ':' after
// that, or IPv6 in any text form, maybe in brackets, its zone id (after
// '%') left out of the span. A word is bounded by bytes that are not
// letters, digits or '_', nor a '.' or ':' that would go on with it; one
// '.' after an address that ends a sentence is not part of it. Answers how
// many were found (at most `most`).
size_t find_addresses(const char* text, size_t length, address_span* spans, size_t most);

// The line with the bytes of each span replaced by names[i] (when it is
// not null), the spans in order and apart: a new heap text of
// *new_length bytes, or null when memory ran out.
char* replace_spans(const char* line, size_t length, const address_span* spans,
                    const char* const* names, const size_t* name_lengths, size_t count,
                    size_t* new_length);

// The line with its bytes [start, start + field_length) replaced by name:
// a new heap text of *new_length bytes (not NUL-terminated text: the line
// may hold NUL bytes), or null when memory ran out.
char* replace_field(const char* line, size_t length, size_t start, size_t field_length,
                    const char* name, size_t name_length, size_t* new_length);

#endif  // REVNAME_LOG_TEXT_LOG_LINE_H_
