// Turns one lookup record into the text that revname prints for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/lookups.h"
#include "revname/cache/answer_cache.h"
#include "revname/lookup.h"

namespace {

const int REFUSED_RECORD_ERROR = 19;

// A heap copy of text. Without one the record would get no result and
// its reader would wait for ever, so an exhausted heap ends the process.
char* copy_text(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (!copy) {
    fputs("Out of memory\n", stderr);
    abort();
  }
  memcpy(copy, text, size);
  return copy;
}

}  // namespace

size_t clean_result_text(char* text) {
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    text[--length] = '\0';
  // 31 and 127 are let through on purpose: only bytes below 31 and above
  // 127 are masked.
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 31 || byte > 127)
      text[i] = '?';
  }
  return length;
}

int resolve_record(lookup_record* record) {
  if (!record || !record->address || record->result.load(std::memory_order_acquire)) {
    fprintf(stderr, "Internal error [%d]\n", REFUSED_RECORD_ERROR);
    // The old result, if any, is not released: its owner may still hold it.
    if (record)
      record->result.store(copy_text("error"), std::memory_order_release);
    return -21;
  }

  int code = 1;
  char* text = nullptr;
  uint32_t address = os_parse_ipv4(record->address);
  if (address != 0 && address != OS_ADDRESS_NONE) {
    unsigned char bytes[4];
    memcpy(bytes, &address, sizeof bytes);
    text = cached_reverse_lookup(bytes);
    if (text && text[0] == '\0') {
      free(text);
      text = nullptr;
    }
    if (text)
      code = 0;
  }
  if (!text)
    text = copy_text(record->address);

  if (clean_result_text(text) == 0) {
    free(text);
    fputc('\a', stderr);
    fflush(stdout);
    text = copy_text("error");
  }
  record->result.store(text, std::memory_order_release);
  return code;
}
