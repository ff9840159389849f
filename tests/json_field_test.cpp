// The JSON rules: paths, the field a path names in a line, and where a
// name's member goes; a line that is not one valid object is never used.
#include "log/text/json_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/text/name_form.h"

namespace {

TEST(JsonField, Paths) {
  struct {
    const char* text;
    std::vector<std::string> keys;  // empty: not a path
  } cases[] = {
      {".remote_addr", {"remote_addr"}},
      {".request.remote_ip", {"request", "remote_ip"}},
      {".[\"source.ip\"]", {"source.ip"}},
      {".source[\"ip\"]", {"source", "ip"}},
      {".[\"a \\\"quoted\\\" key\"].b", {"a \"quoted\" key", "b"}},
      {".[\"back\\\\slash\"]", {"back\\slash"}},
      {".[\"\\u00e9\"]", {"\xc3\xa9"}},
      {"", {}},
      {".", {}},
      {"remote_addr", {}},  // no leading dot
      {".a..b", {}},
      {".1a", {}},   // a bare key does not start with a digit
      {".a-b", {}},  // nor holds a hyphen: .["a-b"]
      {".[\"a\"", {}},
      {".[0]", {}},  // arrays are not followed
      {"[\"a\"]", {}},
  };
  for (const auto& c : cases) {
    json_path path;
    EXPECT_EQ(c.keys.empty() ? 0 : 1, parse_json_path(c.text, &path)) << c.text;
    if (!c.keys.empty()) {
      EXPECT_EQ(c.keys, path.keys) << c.text;
    }
  }
}

TEST(JsonField, TheValueAtAPathOfAValidObjectOnly) {
  json_path path;
  ASSERT_TRUE(parse_json_path(".a.b", &path));
  std::string deep(300, '[');
  deep = "{\"x\":" + deep + std::string(300, ']') + ",\"a\":{\"b\":\"v\"}}";
  struct {
    std::string line;
    json_find found;
    std::string value;  // the value's raw bytes when found
  } cases[] = {
      {"{\"a\":{\"b\":\"192.0.2.10\"}}", json_find::found, "\"192.0.2.10\""},
      {" { \"a\" : { \"b\" : \"v\" } } trailing text", json_find::found, "\"v\""},
      {"{\"a\":{\"b\":12.5e3}}", json_find::found, "12.5e3"},
      // Escaped quotes and braces inside strings do not end them.
      {"{\"s\":\"x\\\"}{\",\"a\":{\"n\":[1,{\"b\":0}],\"b\":\"v\"}}", json_find::found, "\"v\""},
      // The first of a key that appears twice.
      {"{\"a\":{\"b\":\"first\",\"b\":\"second\"}}", json_find::found, "\"first\""},
      {"{\"a\":{\"c\":1}}", json_find::no_field, ""},
      {"{\"a\":[{\"b\":\"v\"}]}", json_find::no_field, ""},  // an array on the way
      {"{\"a\":\"b\"}", json_find::no_field, ""},
      {"{\"a\":{\"b\":\"v\"}", json_find::not_an_object, ""},  // cut short
      {"{\"a\":{\"b\":\"v\"},}", json_find::not_an_object, ""},
      {"{\"a\":{\"b\":01}}", json_find::not_an_object, ""},
      {"{\"a\":{\"b\":\"v\x01\"}}", json_find::not_an_object, ""},  // a raw control byte
      {std::string("{\"a\":{\"b\":\"v\0\"}}", 15), json_find::not_an_object, ""},
      {"{\"a\":{\"b\":\"\\x\"}}", json_find::not_an_object, ""},  // no such escape
      {"[{\"a\":{\"b\":\"v\"}}]", json_find::not_an_object, ""},
      {"", json_find::not_an_object, ""},
      {deep, json_find::not_an_object, ""},  // deeper than the bound
      // UTF-8 and \u escapes in other fields.
      {"{\"t\":\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\",\"a\":{\"b\":\"v\"}}", json_find::found,
       "\"v\""},
  };
  for (const auto& c : cases) {
    json_value_span value;
    json_find found = find_json_value(c.line.data(), c.line.size(), path, &value);
    EXPECT_EQ(c.found, found) << c.line;
    if (found == json_find::found && c.found == json_find::found) {
      EXPECT_EQ(c.value, c.line.substr(value.start, value.end - value.start)) << c.line;
    }
  }
}

TEST(JsonField, TabsCrAndLfAreWhiteSpaceBetweenEveryTokenAndOtherBytesAreNot) {
  json_path path;
  ASSERT_TRUE(parse_json_path(".a.b", &path));
  // {"x":[1,2],"a":{"b":"v"}} with room for white space between every pair
  // of tokens: "%" marks where it goes.
  const std::string shape = "%{%\"x\"%:%[%1%,%2%]%,%\"a\"%:%{%\"b\"%:%\"v\"%}%}";
  struct {
    const char* space;
    json_find found;
  } cases[] = {
      {" ", json_find::found},          {"\t", json_find::found},
      {"\r", json_find::found},         {"\n", json_find::found},
      {" \t\r\n", json_find::found},    {"\f", json_find::not_an_object},  // JSON has only the four
      {"\v", json_find::not_an_object}, {"\xc2\xa0", json_find::not_an_object},  // a no-break space
  };
  for (const auto& c : cases) {
    std::string line;
    for (char byte : shape) {
      if (byte == '%')
        line += c.space;
      else
        line += byte;
    }
    json_value_span value;
    json_find found = find_json_value(line.data(), line.size(), path, &value);
    EXPECT_EQ(c.found, found) << line;
    if (found == json_find::found) {
      EXPECT_EQ("\"v\"", line.substr(value.start, value.end - value.start)) << line;
    }
  }
}

TEST(JsonField, WhereANamesMemberGoesAndWhatIsWrittenThere) {
  json_path path;
  ASSERT_TRUE(parse_json_path(".source.domain", &path));
  name_settings settings;
  settings.member_keys.emplace_back();
  append_json_key("domain", &settings.member_keys[0]);
  settings.no_name_text = settings.failure_text = nullptr;
  struct {
    std::string line;
    std::string named;  // the line with "h.example" in place; empty: no place
  } cases[] = {
      {"{\"source\":{\"ip\":\"x\"}}", "{\"source\":{\"ip\":\"x\",\"domain\":\"h.example\"}}"},
      {"{\"source\":{ }, \"n\":1}", "{\"source\":{\"domain\":\"h.example\" }, \"n\":1}"},
      {"{\"source\":{\"domain\":null,\"ip\":\"x\"}}",
       "{\"source\":{\"domain\":\"h.example\",\"ip\":\"x\"}}"},
      {"{\"source\":{\"domain\":{\"a\":[1]}}}", "{\"source\":{\"domain\":\"h.example\"}}"},
      {"{\"other\":{}}", ""},    // no parent object
      {"{\"source\":[1]}", ""},  // not an object
      {"{\"source\":{}", ""},    // not JSON
  };
  for (const auto& c : cases) {
    json_member_place place;
    bool found = find_json_member_place(c.line.data(), c.line.size(), path, &place);
    EXPECT_EQ(!c.named.empty(), found) << c.line;
    if (!found || c.named.empty())
      continue;
    std::string text;
    name_target target = {place.exists ? NAME_AS_JSON_VALUE : NAME_AS_JSON_MEMBER, 0, place.comma,
                          false};
    ASSERT_TRUE(render_name(target, settings, "h.example", "", 0, &text));
    std::string line = c.line;
    size_t start = place.exists ? place.start : place.at;
    line.replace(start, place.exists ? place.end - place.start : 0, text);
    EXPECT_EQ(c.named, line) << c.line;
  }
}

TEST(JsonField, NamesAreEscapedWhereWrittenWhateverTheyHold) {
  name_settings settings;
  settings.member_keys.resize(2);
  append_json_key("k\"ey", &settings.member_keys[0]);
  append_json_key("other", &settings.member_keys[1]);
  settings.no_name_text = "-";
  settings.failure_text = nullptr;
  std::string text;
  ASSERT_TRUE(
      render_name({NAME_AS_JSON_MEMBER, 0, true, false}, settings, "a\"b\\c\x01", "", 0, &text));
  EXPECT_EQ(",\"k\\\"ey\":\"a\\\"b\\\\c\\u0001\"", text);
  ASSERT_TRUE(render_name({NAME_AS_JSON_MEMBER, 1, false, false}, settings, "h", "", 0, &text));
  EXPECT_EQ("\"other\":\"h\"", text);  // each path's own member
  ASSERT_TRUE(render_name({NAME_AS_JSON_VALUE, 0, false, false}, settings, nullptr, "", 0, &text));
  EXPECT_EQ("\"-\"", text);
  // A failure is written as no name unless a text of its own is given.
  ASSERT_TRUE(render_name({NAME_AS_JSON_VALUE, 0, false, true}, settings, nullptr, "", 0, &text));
  EXPECT_EQ("\"-\"", text);
  settings.failure_text = "?";
  ASSERT_TRUE(render_name({NAME_AS_JSON_VALUE, 0, false, true}, settings, nullptr, "", 0, &text));
  EXPECT_EQ("\"?\"", text);
  ASSERT_TRUE(render_name({NAME_AS_JSON_VALUE, 0, false, false}, settings, nullptr, "", 0, &text));
  EXPECT_EQ("\"-\"", text);
  EXPECT_FALSE(render_name({NAME_IN_JSON_STRING, 0, false, true}, settings, nullptr, "", 0, &text));
  ASSERT_TRUE(render_name({NAME_BESIDE_ADDRESS, 0, false, false}, settings, "h.example", "10.0.0.1",
                          8, &text));
  EXPECT_EQ("h.example[10.0.0.1]", text);
}

TEST(JsonField, Utf8IsTheOnlyTextJsonHolds) {
  struct {
    std::string text;
    bool utf8;
  } cases[] = {
      {"", true},
      {"- no name", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", true},                           // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // an overlong '/'
      {"\xe0\x80\xaf", false},      // overlong too
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"a\x80"
       "b",
       false},  // a continuation byte alone
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.utf8, is_utf8(c.text.data(), c.text.size())) << c.text;
}

}  // namespace
