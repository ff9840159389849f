// The text rules of revname-log, free of any system service so that they
// can be tested and fuzzed alone: where a line ends, which bytes are its
// fields, whether a field is an address, and the line with a name in place
// of that field.
#ifndef REVNAME_LOG_LINE_H_
#define REVNAME_LOG_LINE_H_

#include <cstddef>

// Length of a line's text without its line end (LF, or CR LF).
size_t line_text_length(const char* line, size_t length);

// Finds field number `field` (from 1) of text: fields are runs of bytes
// other than space and tab, separated by runs of them. 1 with *start and
// *field_length set when the line has that field, 0 when it has not.
int find_field(const char* text, size_t length, int field, size_t* start, size_t* field_length);

// Whether text is a dotted IPv4 address in the strict form: four decimal
// parts of 0 to 255, no leading zeros, nothing else. 1 with the 4 bytes
// in network order, 0 when not.
int parse_strict_ipv4(const char* text, size_t length, unsigned char address[4]);

// The line with its bytes [start, start + field_length) replaced by name:
// a new heap text of *new_length bytes (not NUL-terminated text: the line
// may hold NUL bytes), or null when memory ran out.
char* replace_field(const char* line, size_t length, size_t start, size_t field_length,
                    const char* name, size_t name_length, size_t* new_length);

#endif  // REVNAME_LOG_LINE_H_
