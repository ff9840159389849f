// Fuzzes the text rules of revname-log: the first byte chooses the field,
// the rest is a line. Checks the line end, that a field found is a whole
// run of non-blanks and that every earlier field exists, that an accepted
// IPv4 text is exactly the dotted form of its bytes, and that replacing
// the field changes no other byte; and that the addresses found anywhere
// in a line are whole words, in order and apart, each parsing alone to
// the bytes found, and that replacing them changes only their bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/text/log_line.h"
#include "net/address_text.h"

namespace {

bool blank(char byte) {
  return byte == ' ' || byte == '\t';
}

bool word_byte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '_';
}

void check_anywhere(const std::string& line, size_t text);

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  int field = data[0] % 8 + 1;
  std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t text = line_text_length(line.data(), line.size());
  std::string end = line.substr(text);
  check(end.empty() || end == "\n" || end == "\r\n", "line end");
  check(end.empty() == (line.empty() || line.back() != '\n'), "LF ends the text");

  check_anywhere(line, text);

  size_t start = 0, length = 0;
  if (!find_field(line.data(), text, field, &start, &length))
    return 0;
  check(start + length <= text && length > 0, "field within the text");
  for (size_t i = start; i < start + length; ++i)
    check(!blank(line[i]), "no blank inside a field");
  check(start == 0 || blank(line[start - 1]), "a field starts after a blank");
  check(start + length == text || blank(line[start + length]), "a field ends at a blank");
  for (int earlier = 1; earlier < field; ++earlier) {
    size_t s = 0, l = 0;
    check(find_field(line.data(), text, earlier, &s, &l) && s + l < start, "earlier fields first");
  }

  unsigned char bytes[4];
  if (parse_strict_ipv4(line.data() + start, length, bytes)) {
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    check(line.compare(start, length, dotted) == 0, "IPv4 text is its own dotted form");
  }

  size_t new_length = 0;
  char* out = replace_field(line.data(), line.size(), start, length, "name.test", 9, &new_length);
  check(out != nullptr, "memory");
  std::string expected = line.substr(0, start) + "name.test" + line.substr(start + length);
  check(std::string(out, new_length) == expected, "only the field changes");
  free(out);
  return 0;
}

namespace {

void check_anywhere(const std::string& line, size_t text) {
  address_span spans[16];
  size_t count = find_addresses(line.data(), text, spans, 16);
  check(count <= 16, "at most as many as asked");
  size_t after = 0;
  const char* names[16];
  size_t lengths[16];
  std::string expected;
  for (size_t i = 0; i < count; ++i) {
    const address_span& span = spans[i];
    check(span.start >= after && span.length > 0 && span.start + span.length <= text,
          "spans in order, apart, within the text");
    check(span.start == 0 || (!word_byte(line[span.start - 1]) && line[span.start - 1] != '.' &&
                              line[span.start - 1] != ':'),
          "an address starts a word");
    size_t end = span.start + span.length;
    check(end == text || !word_byte(line[end]), "an address ends a word");
    unsigned char bytes[16];
    if (span.address_length == 4)
      check(parse_strict_ipv4(line.data() + span.start, span.length, bytes) &&
                memcmp(bytes, span.address, 4) == 0,
            "an IPv4 span parses alone to its bytes");
    else
      check(span.address_length == 16 &&
                parse_ipv6_text(line.data() + span.start, span.length, bytes) &&
                memcmp(bytes, span.address, 16) == 0,
            "an IPv6 span parses alone to its bytes");
    names[i] = i % 2 ? nullptr : "host.example";
    lengths[i] = 12;
    expected += line.substr(after, span.start - after) +
                (names[i] ? "host.example" : line.substr(span.start, span.length));
    after = end;
  }
  expected += line.substr(after);
  size_t new_length = 0;
  char* out = replace_spans(line.data(), line.size(), spans, names, lengths, count, &new_length);
  check(out != nullptr, "memory");
  check(std::string(out, new_length) == expected, "only whole address words change");
  free(out);
}

}  // namespace
