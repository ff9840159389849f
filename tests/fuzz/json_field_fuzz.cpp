// Fuzzes the JSON rules of revname-log on a line: the first byte chooses
// a path, the rest is the line. Checks that a value found lies inside the
// line and is whole (its first byte opens a value), that writing a name
// over it, or adding a name's member, changes no byte outside the one
// place, and that the line so rewritten is still one valid object with
// the same value found again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/text/json_field.h"
#include "log/text/name_form.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

const char* const PATHS[] = {".a", ".a.b", ".[\"a.b\"]", ".remote_addr", ".request.remote_ip"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  json_path path;
  check(parse_json_path(PATHS[data[0] % 5], &path) == 1, "a path that parses");
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  json_value_span value;
  if (find_json_value(line.data(), line.size(), path, &value) == json_find::found) {
    check(value.start < value.end && value.end <= line.size(), "a value inside the line");
    char first = line[value.start];
    check(first == '"' || first == '{' || first == '[' || first == '-' || first == 't' ||
              first == 'f' || first == 'n' || (first >= '0' && first <= '9'),
          "a value that starts as one");
    // The value replaced by a name with every byte JSON must escape.
    name_settings settings;
    settings.no_name_text = settings.failure_text = nullptr;
    std::string text;
    check(render_name({NAME_AS_JSON_VALUE, 0, false, false}, settings, "h\"\\\x01.example", "", 0,
                      &text),
          "a name rendered");
    std::string named = line.substr(0, value.start) + text + line.substr(value.end);
    json_value_span again;
    check(find_json_value(named.data(), named.size(), path, &again) == json_find::found,
          "the rewritten line is still an object with the field");
    check(named.substr(again.start, again.end - again.start) == text, "the name found there");
  }
  json_member_place place;
  if (find_json_member_place(line.data(), line.size(), path, &place)) {
    name_settings settings;
    settings.member_keys.emplace_back();
    append_json_key(path.keys.back(), &settings.member_keys[0]);
    settings.no_name_text = settings.failure_text = nullptr;
    std::string text;
    check(render_name(
              {place.exists ? NAME_AS_JSON_VALUE : NAME_AS_JSON_MEMBER, 0, place.comma, false},
              settings, "h.example", "", 0, &text),
          "a member rendered");
    size_t start = place.exists ? place.start : place.at;
    size_t end = place.exists ? place.end : place.at;
    check(start <= end && end <= line.size(), "a place inside the line");
    std::string named = line.substr(0, start) + text + line.substr(end);
    json_value_span found;
    check(find_json_value(named.data(), named.size(), path, &found) == json_find::found,
          "the member is there afterwards");
    check(found.is_string && found.text == "h.example", "with the name as its value");
  }
  return 0;
}
