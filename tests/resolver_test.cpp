#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/fake_platform.h"
#include "revname/lookup.h"

namespace {

const char* test_names(const std::string& dotted) {
  if (dotted == "10.0.0.1")
    return "host.example";
  if (dotted == "10.0.0.3")
    return "caf\xE9\x01.example";
  if (dotted == "10.0.0.4")
    return "a\037b\177c";
  if (dotted == "10.0.0.5")
    return "\r\n\r";
  if (dotted == "10.0.0.6")
    return "";
  return nullptr;
}

struct resolved {
  int code;
  std::string result;
  std::string errors;
};

resolved resolve(lookup_record* record) {
  testing::internal::CaptureStderr();
  int code = resolve_record(record);
  std::string errors = testing::internal::GetCapturedStderr();
  char* result = record ? record->result.load() : nullptr;
  return {code, result ? result : "(none)", errors};
}

resolved resolve_text(const char* address) {
  lookup_record record;
  record.address = const_cast<char*>(address);
  resolved answer = resolve(&record);
  free(record.result.load());
  return answer;
}

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_fake_platform();
    fake.name_for = test_names;
  }
};

TEST_F(ResolverTest, ResultTextCodeAndErrorStream) {
  struct {
    const char* address;
    const char* result;
    int code;
    const char* errors;
    int lookups;
  } cases[] = {
      {"10.0.0.1", "host.example", 0, "", 1},
      {"10.0.0.2", "10.0.0.2", 1, "", 1},
      {"0.0.0.0", "0.0.0.0", 1, "", 0},
      // Converts to the same value as text that is no address.
      {"255.255.255.255", "255.255.255.255", 1, "", 0},
      {"not-an-address", "not-an-address", 1, "", 0},
      // The line end of a file record goes, whatever its mix.
      {"10.0.0.1\n", "host.example", 0, "", 1},
      {"10.0.0.2\r\n", "10.0.0.2", 1, "", 1},
      {"10.0.0.2\n\r", "10.0.0.2", 1, "", 1},
      {"10.0.0.2\r\n\r\n\n", "10.0.0.2", 1, "", 1},
      // White space after an address still converts; the echo masks the tab.
      {"10.0.0.2\tx", "10.0.0.2?x", 1, "", 1},
      {"a\rb\n", "a?b", 1, "", 0},
      {"\x80z\x1E\x1F\x7F\xFF", "?z?\x1F\x7F?", 1, "", 0},
      {"caf\xE9", "caf?", 1, "", 0},
      {"10.0.0.3", "caf??.example", 0, "", 1},
      // 31 and 127 are kept.
      {"10.0.0.4", "a\037b\177c", 0, "", 1},
      // A name of only line ends: "error" and a bell, but still found.
      {"10.0.0.5", "error", 0, "\a", 1},
      // An empty name counts as none.
      {"10.0.0.6", "10.0.0.6", 1, "", 1},
      {"", "error", 1, "\a", 0},
      {"\n", "error", 1, "\a", 0},
      {"\r\n", "error", 1, "\a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "address \"" << c.address << "\"");
    fake.calls.clear();
    resolved got = resolve_text(c.address);
    EXPECT_EQ(c.result, got.result);
    EXPECT_EQ(c.code, got.code);
    EXPECT_EQ(c.errors, got.errors);
    EXPECT_EQ(c.lookups, static_cast<int>(fake.calls.size()));
  }
}

TEST_F(ResolverTest, RefusesRecordWithoutAddress) {
  lookup_record record;  // as made when the copy of its text failed
  resolved got = resolve(&record);
  EXPECT_EQ(-21, got.code);
  EXPECT_EQ("error", got.result);
  EXPECT_EQ("Internal error [19]\n", got.errors);
  EXPECT_TRUE(fake.calls.empty());
  free(record.result.load());
}

TEST_F(ResolverTest, RefusesRecordAlreadyResolvedAndKeepsOldText) {
  char address[] = "10.0.0.1";
  char* old_result = strdup("earlier");
  lookup_record record;
  record.address = address;
  record.result = old_result;
  resolved got = resolve(&record);
  EXPECT_EQ(-21, got.code);
  EXPECT_EQ("error", got.result);
  EXPECT_EQ("Internal error [19]\n", got.errors);
  EXPECT_STREQ("earlier", old_result);  // not released: still readable
  EXPECT_TRUE(fake.calls.empty());
  free(record.result.load());
  free(old_result);
}

TEST_F(ResolverTest, NoRecordAtAllOnlyWritesTheMessage) {
  resolved got = resolve(nullptr);
  EXPECT_EQ(-21, got.code);
  EXPECT_EQ("Internal error [19]\n", got.errors);
}

TEST_F(ResolverTest, HandsTheConvertedBytesToTheLookup) {
  // The bytes handed to the lookup are the converted address as is.
  resolve_text("192.168.7.9\n");
  ASSERT_EQ(1u, fake.calls.size());
  EXPECT_EQ("192.168.7.9", fake.calls[0].address);
}

}  // namespace
