/*
 * Scans the name once, counting the bytes of the current label, and gives up at the first break of
 * form.
 */
#include "log/names/host_name.h"

namespace {

const size_t MAX_LABEL = 63;
const size_t MAX_NAME = 253;

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

size_t host_name_length(const char* name) {
  size_t length = 0, label = 0;
  for (; name[length]; ++length) {
    char c = name[length];
    if (c == '.') {
      if (label == 0)
        return 0;  // an empty label
      // Leaves before length counts the dot, with label still nonzero: "a.b." gives 3.
      if (name[length + 1] == 0)
        break;  // the final dot, dropped
      label = 0;
    } else if (!is_label_byte(c) || ++label > MAX_LABEL) {
      return 0;
    }
  }
  // Only an empty name gets here with label 0.
  if (label == 0 || length > MAX_NAME)
    return 0;
  return length;
}
