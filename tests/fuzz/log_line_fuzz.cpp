// Fuzzes the text rules of revname-log: the first byte chooses the field,
// the rest is a line. Checks the line end, that a field found is a whole
// run of non-blanks and that every earlier field exists, that an accepted
// IPv4 text is exactly the dotted form of its bytes, and that replacing
// the field changes no other byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log_line.h"

namespace {

bool blank(char byte) {
  return byte == ' ' || byte == '\t';
}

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
