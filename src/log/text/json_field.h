// The JSON rules of revname-log, free of system services so that they can
// be tested and fuzzed alone: a field path in jq's form, the field it
// names in a line that is one JSON object, and the one edit that puts a
// name there. The line is never parsed into a tree and written again:
// every byte but the edit's stays as it was.
#ifndef REVNAME_LOG_TEXT_JSON_FIELD_H_
#define REVNAME_LOG_TEXT_JSON_FIELD_H_

#include <cstddef>
#include <string>
#include <vector>

// A path of object keys: .a.b, .["source.ip"], .a["b"].c.
struct json_path {
  std::vector<std::string> keys;  // as decoded
};

// Reads a path: true when it is one (at least one key), false when not. A bare
// key is letters, digits and '_' (not first a digit); any other key is
// written in brackets and quotes, with JSON's escapes.
bool parse_json_path(const char* text, json_path* path);

// Nesting that a line may have at most; a deeper line is no JSON object.
const int JSON_MOST_DEPTH = 256;

// Where a field is in a line: the raw bytes of its value [start, end), and
// for a string, its text decoded.
struct json_value_span {
  size_t start, end;
  bool is_string;
  std::string text;  // a string's value, escapes decoded (valid only then)
};

// Why a line has no address at the path.
enum class json_find {
  found,
  not_an_object,  // not valid JSON, or not an object (or too deep)
  no_field,       // the path leads nowhere (a key missing, an array or a value on the way)
};

// Looks for path in the text of a line (without its line end): the text
// must hold one valid JSON object, which any text may follow. The first
// member of a key that appears twice is used. json_find::found with *value set.
json_find find_json_value(const char* text, size_t length, const json_path& path,
                          json_value_span* value);

// Where a member named by path would go in the line's object, for a name
// to be written there: either its value's bytes [start, end) to replace,
// or, when the member is missing, the point `at` where ',"KEY":' and the
// value are inserted (after the parent object's last member, or just
// inside it when it is empty: then with no comma). True when the parent
// object is there.
struct json_member_place {
  bool exists;
  size_t start, end;  // exists: the value's bytes
  size_t at;          // missing: where the member goes
  bool comma;         // missing: ',' before it
};
bool find_json_member_place(const char* text, size_t length, const json_path& path,
                            json_member_place* place);

// Whether text is UTF-8, the only encoding JSON text has (RFC 8259 8.1):
// no overlong form, no surrogate, nothing past U+10FFFF.
bool is_utf8(const char* text, size_t length);

// Appends text to out as the contents of a JSON string: '"' and '\\'
// escaped, control bytes as \u00XX; everything else as it is.
void append_json_escaped(const char* text, size_t length, std::string* out);

// Appends a key as a JSON string (with its quotes).
void append_json_key(const std::string& key, std::string* out);

#endif  // REVNAME_LOG_TEXT_JSON_FIELD_H_
