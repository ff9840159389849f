// The JSON rules of revname-log: see json_field.h. One scanner checks a
// line's object whole (RFC 8259's grammar, nesting bounded) before any
// place in it is used, so an invalid line is never half-rewritten.
#include "log/text/json_field.h"

#include <cstring>

#include "log/text/log_line.h"
#include "net/address_text.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The lead byte tells the length and each later byte holds six bits: U+00E9 becomes 0xC3 0xA9. A
// lone surrogate gets here too and is written as three bytes, which is_utf8() would refuse.
void append_utf8(unsigned code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | code >> 6));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | code >> 12));
    out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | code >> 18));
    out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A reader of JSON text from `at`, which it moves past what it reads; every
// read answers false on what is not JSON.
struct scanner {
  const char* text;
  size_t length;
  // Must not pass length: length - at is unsigned and would wrap.
  size_t at;

  // The '\0' given at the end matches nothing the grammar expects, so callers need no bounds test
  // before they look. A real NUL in the text is refused the same way.
  char peek() const {
    return at < length ? text[at] : '\0';
  }

  void skip_space() {
    while (at < length && is_space(text[at]))
      ++at;
  }

  // On failure at stays where it was, though *value may hold some of the digits.
  bool four_hex(unsigned* value) {
    if (length - at < 4)
      return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(text[at + i]);
      if (digit < 0)
        return false;
      *value = *value << 4 | static_cast<unsigned>(digit);
    }
    at += 4;
    return true;
  }

  // A string from its opening quote; its value decoded into decoded
  // (when not null).
  bool string(std::string* decoded) {
    if (peek() != '"')
      return false;
    ++at;
    if (decoded)
      decoded->clear();
    while (at < length) {
      unsigned char c = static_cast<unsigned char>(text[at++]);
      if (c == '"')
        return true;
      if (c < 0x20)
        return false;  // control bytes, NUL among them, are escaped in JSON
      if (c != '\\') {
        if (decoded)
          decoded->push_back(static_cast<char>(c));
        continue;
      }
      if (at >= length)
        return false;
      char escape = text[at++];
      const char* simple = strchr("\"\\/bfnrt", escape);
      // strchr() also finds the terminator of its string, so a NUL after the backslash needs the
      // second test to be refused.
      if (simple && escape) {
        static const char plain[] = "\"\\/\b\f\n\r\t";
        if (decoded)
          decoded->push_back(plain[simple - "\"\\/bfnrt"]);
        continue;
      }
      unsigned code;
      if (escape != 'u' || !four_hex(&code))
        return false;
      if (code >= 0xD800 && code < 0xDC00 && length - at >= 6 && text[at] == '\\' &&
          text[at + 1] == 'u') {
        size_t back = at;
        at += 2;
        unsigned low;
        if (four_hex(&low) && low >= 0xDC00 && low < 0xE000)
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        else
          at = back;  // a lone surrogate, kept as it is
      }
      if (decoded)
        append_utf8(code, decoded);
    }
    return false;
  }

  bool digits() {
    size_t start = at;
    while (at < length && is_digit(text[at]))
      ++at;
    return at > start;
  }

  bool number() {
    if (peek() == '-')
      ++at;
    // Nothing more is taken as whole digits after a leading 0. In [01] the number ends before the
    // 1, and value() then refuses the array because it finds neither a comma nor the bracket.
    if (peek() == '0')
      ++at;
    else if (!digits())
      return false;
    if (peek() == '.') {
      ++at;
      if (!digits())
        return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at;
      if (peek() == '+' || peek() == '-')
        ++at;
      if (!digits())
        return false;
    }
    return true;
  }

  bool word(const char* expected) {
    size_t size = strlen(expected);
    if (length - at < size || memcmp(text + at, expected, size) != 0)
      return false;
    at += size;
    return true;
  }

  // Any value, checked whole.
  bool value(int depth) {
    // Each nested object or array recurses once more, so this bound keeps a line of many opening
    // brackets from using up the stack.
    if (depth > JSON_MOST_DEPTH)
      return false;
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{':
      case '[': {
        char close = peek() == '{' ? '}' : ']';
        bool object = close == '}';
        ++at;
        skip_space();
        // An empty object or array may close here. After a comma the loop below wants another
        // member or value, so [1,] is refused.
        if (peek() == close) {
          ++at;
          return true;
        }
        for (;;) {
          if (object) {
            if (!string(nullptr))
              return false;
            skip_space();
            if (peek() != ':')
              return false;
            ++at;
            skip_space();
          }
          if (!value(depth + 1))
            return false;
          skip_space();
          if (peek() == close) {
            ++at;
            return true;
          }
          if (peek() != ',')
            return false;
          ++at;
          skip_space();
        }
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      // A byte that starts no value, or the end of the text, comes here too; number() refuses it
      // for want of a digit.
      default:
        return number();
    }
  }
};

// Whether text holds one valid object first (any text may follow it).
bool is_object_line(const char* text, size_t length) {
  scanner scan = {text, length, 0};
  scan.skip_space();
  return scan.peek() == '{' && scan.value(1);
}

// The member `key` of the object at `object` (its '{'): its value's span.
// When it is missing, *after_last is where a member would go and *empty
// whether the object has none. The object is valid already.
bool find_member(const char* text, size_t length, size_t object, const std::string& key,
                 size_t* start, size_t* end, size_t* after_last, bool* empty) {
  scanner scan = {text, length, object + 1};
  std::string name;
  *after_last = scan.at;
  *empty = true;
  scan.skip_space();
  if (scan.peek() == '}')
    return false;
  for (;;) {
    scan.string(&name);
    scan.skip_space();
    ++scan.at;  // ':'
    scan.skip_space();
    size_t value_start = scan.at;
    // Counting from 1 again is enough even for a deeply nested value: the check of the whole line
    // counted it from further out and stayed within the bound.
    scan.value(1);
    if (name == key) {
      *start = value_start;
      *end = scan.at;
      return true;  // the first of a key that appears twice
    }
    *after_last = scan.at;
    *empty = false;
    // after_last was taken before this space is skipped: in {"a":1 } it is 6, right behind the 1.
    scan.skip_space();
    if (scan.peek() == '}')
      return false;
    ++scan.at;  // ','
    scan.skip_space();
  }
}

// The object at the end of keys[0 .. count) from the line's object: its
// '{', or false when the way is missing or not objects.
bool find_object(const char* text, size_t length, const json_path& path, size_t count,
                 size_t* object) {
  scanner scan = {text, length, 0};
  scan.skip_space();
  *object = scan.at;
  // Each round searches the object that the round before found. With count 0 the line's own object
  // is the answer.
  for (size_t i = 0; i < count; ++i) {
    size_t start, end, after;
    bool empty;
    if (!find_member(text, length, *object, path.keys[i], &start, &end, &after, &empty) ||
        text[start] != '{')
      return false;
    *object = start;
  }
  return true;
}

}  // namespace

bool parse_json_path(const char* text, json_path* path) {
  path->keys.clear();
  size_t length = strlen(text);
  size_t at = 0;
  while (at < length) {
    // A dot before a bracket is left to the branch below, which skips it. Two dots in a row, or
    // one at the end, fail there.
    if (text[at] == '.' && at + 1 < length && text[at + 1] != '[' && text[at + 1] != '.') {
      ++at;
      size_t start = at;
      while (at < length &&
             (text[at] == '_' || is_digit(text[at]) || (text[at] >= 'a' && text[at] <= 'z') ||
              (text[at] >= 'A' && text[at] <= 'Z')))
        ++at;
      // A key that starts with a digit or holds a character such as a dash has to be given in the
      // quoted form.
      if (at == start || is_digit(text[start]))
        return false;
      path->keys.emplace_back(text + start, at - start);
      continue;
    }
    // .["key"] or ["key"] after a first key.
    if (text[at] == '.' && at + 1 < length && text[at + 1] == '[')
      ++at;
    else if (text[at] != '[' || path->keys.empty())
      return false;
    // The same scanner reads quoted keys here and names in a line, so escapes are decoded alike on
    // both sides of the comparison.
    scanner scan = {text, length, at + 1};
    std::string key;
    if (!scan.string(&key) || scan.peek() != ']')
      return false;
    path->keys.push_back(key);
    at = scan.at + 1;
  }
  // Empty text passes the loop and is refused here. The lookups below need at least one key, since
  // they use keys.size() - 1 and keys.back().
  return path->keys.empty() ? 0 : 1;
}

json_find find_json_value(const char* text, size_t length, const json_path& path,
                          json_value_span* value) {
  if (!is_object_line(text, length))
    return json_find::not_an_object;
  size_t object, after;
  bool empty;
  if (!find_object(text, length, path, path.keys.size() - 1, &object) ||
      !find_member(text, length, object, path.keys.back(), &value->start, &value->end, &after,
                   &empty))
    return json_find::no_field;
  value->is_string = text[value->start] == '"';
  // For any other kind of value, text is left as the caller had it and the span alone describes
  // the value.
  if (value->is_string) {
    scanner scan = {text, length, value->start};
    scan.string(&value->text);
  }
  return json_find::found;
}

bool find_json_member_place(const char* text, size_t length, const json_path& path,
                            json_member_place* place) {
  if (!is_object_line(text, length))
    return false;
  size_t object;
  // Only the last key may be missing: for .a.b on a line without a, there is no object to put b
  // in.
  if (!find_object(text, length, path, path.keys.size() - 1, &object))
    return false;
  bool empty;
  place->exists = find_member(text, length, object, path.keys.back(), &place->start, &place->end,
                              &place->at, &empty);
  // These two serve a missing member. When it exists, at and comma describe just the members
  // before it, so comma is false for a first member.
  place->comma = !empty;
  return true;
}

bool is_utf8(const char* text, size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    unsigned c = bytes[i];
    // The bytes c0 and c1 could start only overlong forms, and f5 and up only codes past U+10FFFF,
    // so they count as 4 along with stray continuation bytes.
    size_t more = c < 0x80                 ? 0
                  : c >= 0xc2 && c <= 0xdf ? 1
                  : c >= 0xe0 && c <= 0xef ? 2
                  : c >= 0xf0 && c <= 0xf4 ? 3
                                           : 4;
    if (more == 4 || length - i <= more)
      return false;  // a byte that starts no character, or one cut short
    // The shift leaves the lead byte's own bits: a mask of 0x1f, 0x0f or 0x07 for one, two or
    // three more bytes.
    unsigned code = more == 0 ? c : c & (0x3f >> more);
    for (size_t k = 1; k <= more; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80)
        return false;
      code = code << 6 | (bytes[i + k] & 0x3f);
    }
    static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
    // Well-formed bytes can still spell a code in too many of them: e0 80 80 gives 0, below the
    // 0x800 that three bytes must reach.
    if (code < least[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += more + 1;
  }
  return true;
}

void append_json_escaped(const char* text, size_t length, std::string* out) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escaped[7];
      static const char digits[] = "0123456789abcdef";
      memcpy(escaped, "\\u00", 4);
      escaped[4] = digits[c >> 4];
      escaped[5] = digits[c & 15];
      out->append(escaped, 6);
    } else {
      // Bytes from 0x80 up are copied without a check, so the output is UTF-8 only if the text
      // was.
      out->push_back(static_cast<char>(c));
    }
  }
}

// Takes the key decoded, as parse_json_path() stores it, and escapes it anew: a"b is written
// "a\"b".
void append_json_key(const std::string& key, std::string* out) {
  out->push_back('"');
  append_json_escaped(key.data(), key.size(), out);
  out->push_back('"');
}
