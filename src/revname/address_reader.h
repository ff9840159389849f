// Splits the bytes of an address file into the pieces that become lookup
// records. The rules are applied here rather than by a C runtime's text
// mode, so that every platform makes the same records from the same file.
#ifndef REVNAME_REVNAME_ADDRESS_READER_H_
#define REVNAME_REVNAME_ADDRESS_READER_H_

#include <cstddef>

// A window of bytes and the way to get the next one.
struct byte_source {
  const unsigned char* next;  // first byte not yet read
  const unsigned char* end;   // one past the last byte of the window
  // Sets a new non-empty window: 1 when it did, 0 at the end of the
  // bytes, negative when reading failed.
  int (*refill)(byte_source* source);
  void* context;  // whatever refill needs
};

// Size of the buffer that one piece is read into.
const size_t LINE_BUFFER_SIZE = 64;

// Most characters one piece holds; its line feed counts among them.
const int ADDRESS_PIECE_LIMIT = 62;

// Reads the next piece into buffer as NUL-terminated text: 1 when a piece
// was read, 0 when the addresses are over (end of bytes, or a Ctrl-Z at
// the start of a piece), -1 when a read error ended them and dropped the
// characters of the piece it interrupted.
int read_address_piece(byte_source* source, char buffer[LINE_BUFFER_SIZE]);

#endif  // REVNAME_REVNAME_ADDRESS_READER_H_
