#include "revname/address_reader.h"

namespace {

const int END_OF_BYTES = -1;
const int READ_ERROR = -2;
const unsigned char CARRIAGE_RETURN = 13;
const unsigned char LINE_FEED = 10;
const unsigned char CTRL_Z = 26;

int next_byte(byte_source* source) {
  if (source->next == source->end) {
    int refilled = source->refill(source);
    if (refilled == 0)
      return END_OF_BYTES;
    if (refilled < 0 || source->next == source->end)
      return READ_ERROR;
  }
  return *source->next++;
}

}  // namespace

int read_address_piece(byte_source* source, char buffer[LINE_BUFFER_SIZE]) {
  int count = 0;
  for (;;) {
    int byte = next_byte(source);
    // A carriage return is dropped and the byte after it taken as it is:
    // of CR CR the second stays, and a CR before the end just vanishes.
    if (byte == CARRIAGE_RETURN)
      byte = next_byte(source);
    if (byte == READ_ERROR)
      return -1;
    if (byte == END_OF_BYTES || byte == CTRL_Z) {
      // A Ctrl-Z after other characters closes their piece; the next
      // read goes on after it.
      if (count == 0)
        return 0;
      break;
    }
    buffer[count++] = static_cast<char>(byte);
    if (byte == LINE_FEED || count == ADDRESS_PIECE_LIMIT)
      break;
  }
  buffer[count] = '\0';
  return 1;
}
