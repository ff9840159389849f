// Fuzzes the address file reader against a plain model of the file rules.
// The first byte chooses how the bytes are handed out (window size) and
// whether reading fails at their end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "revname/address_reader.h"

namespace {

struct fuzz_bytes {
  const unsigned char* bytes;
  size_t size;
  size_t window;
  bool fails_at_end;
  size_t given;
};

int refill(byte_source* source) {
  fuzz_bytes* from = static_cast<fuzz_bytes*>(source->context);
  if (from->given == from->size)
    return from->fails_at_end ? -1 : 0;
  size_t size = from->size - from->given < from->window ? from->size - from->given : from->window;
  source->next = from->bytes + from->given;
  source->end = source->next + size;
  from->given += size;
  return 1;
}

// The rules in two plain passes: first the carriage returns go (each one
// taking the byte after it as it is), then the pieces are cut.
std::vector<std::string> model(const unsigned char* bytes, size_t size, bool fails_at_end,
                               int* last) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\r') {
      if (++i == size)
        break;
    }
    text += static_cast<char>(bytes[i]);
  }
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i <= text.size(); ++i) {
    bool at_end = i == text.size();
    char c = at_end ? 0 : text[i];
    if (at_end || c == 26) {
      if (piece.empty()) {
        *last = at_end && fails_at_end ? -1 : 0;
        return pieces;
      }
      if (at_end && fails_at_end) {
        *last = -1;  // the piece that the failure interrupted is dropped
        return pieces;
      }
      pieces.push_back(piece.substr(0, strlen(piece.c_str())));
      piece.clear();
      if (at_end) {
        *last = fails_at_end ? -1 : 0;
        return pieces;
      }
      continue;
    }
    piece += c;
    if (c == '\n' || piece.size() == 62) {
      pieces.push_back(piece.substr(0, strlen(piece.c_str())));
      piece.clear();
    }
  }
  *last = fails_at_end ? -1 : 0;
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  fuzz_bytes from{data + 1, size - 1, static_cast<size_t>(data[0] & 0x3F) + 1,
                  (data[0] & 0x80) != 0, 0};
  byte_source source{nullptr, nullptr, refill, &from};
  std::vector<std::string> pieces;
  char buffer[LINE_BUFFER_SIZE];
  int last;
  while ((last = read_address_piece(&source, buffer)) == 1) {
    size_t length = strlen(buffer);
    if (length > static_cast<size_t>(ADDRESS_PIECE_LIMIT))
      abort();
    pieces.push_back(std::string(buffer, length));
  }
  int expected_last;
  std::vector<std::string> expected =
      model(from.bytes, from.size, from.fails_at_end, &expected_last);
  if (pieces != expected || last != expected_last)
    abort();
  return 0;
}
