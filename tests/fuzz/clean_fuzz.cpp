// Fuzzes the cleaning of a result: the bytes go through the resolver once
// as the address text (no name known) and once as the host name found.
// Each empty result rings a bell on the error stream: run it with
// -close_fd_mask=2.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/fake_platform.h"
#include "revname/lookup.h"

namespace {

std::string name_bytes;

const char* fuzz_name(const std::string&) {
  return name_bytes.c_str();
}

// What the result must be for text: trailing CR and LF gone, every byte
// below 31 or above 127 masked, "error" when nothing is left.
std::string expected_result(const std::string& text) {
  std::string cleaned = text;
  while (!cleaned.empty() && (cleaned.back() == '\r' || cleaned.back() == '\n'))
    cleaned.pop_back();
  for (auto& c : cleaned) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 31 || byte > 127)
      c = '?';
  }
  return cleaned.empty() ? "error" : cleaned;
}

void check(const char* address, const std::string& text) {
  lookup_record record;
  record.address = const_cast<char*>(address);
  resolve_record(&record);
  char* result = record.result.load();
  if (!result || result[0] == '\0')
    abort();
  for (const char* p = result; *p; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte < 31 || byte > 127)
      abort();
  }
  if (expected_result(text) != result)
    abort();
  free(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // texts end at their first NUL
  reset_fake_platform();
  check(text.c_str(), text);

  if (!text.empty()) {
    name_bytes = text;
    fake.name_for = fuzz_name;
    check("10.0.0.1", text);
  }
  return 0;
}
