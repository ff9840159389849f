// The lines of revname-log between their reading and their writing: a
// record for each, with its bytes and its addresses, made one after the
// other in blocks of many.
#ifndef REVNAME_LOG_FILTER_LINE_STORE_H_
#define REVNAME_LOG_FILTER_LINE_STORE_H_

#include <atomic>
#include <cstddef>

#include "log/names/name_service.h"
#include "log/text/log_line.h"

// Addresses of one line looked up at most; the ones after them stay.
const size_t MAX_LINE_ADDRESSES = 64;

// Room for a name to grow into, after a line's bytes in its record: most
// names then take the address's place where it is, with no allocation.
const size_t NAME_ROOM = 64;

struct pending_line;
struct line_block;

// One address of a line, and the name its lookup gave.
struct line_address {
  name_request request;  // first, so that a request is its address
  pending_line* line;
  address_span span;     // the address's text
  size_t target_start;   // the bytes the name's text replaces (for most
  size_t target_length;  // forms, the address's own)
  unsigned char form;    // a name_form
  unsigned char key;     // NAME_AS_JSON_MEMBER: which --json path's member
  bool comma;            // NAME_AS_JSON_MEMBER: a member comes before it
  bool left_as_read;     // never asked (the run stopped first): its text stays
  unsigned char shard;   // the resolver that looks it up
  char* name;            // the name, or null when there is none
  size_t name_length;
  line_address* next_job;  // the following address waiting for its resolver
};

struct pending_line {
  char* bytes;  // the line as read, its line end included; once named, as it is written
  size_t length;
  bool bytes_apart;     // bytes is a heap block of its own, not the record's tail
  size_t window_bytes;  // what it counts for in the window: its length as read
  line_address first;   // the first address (most lines have one at most)
  line_address* more;   // the others, on the heap
  int address_count;
  // Addresses still waiting for their answer: resolvers on threads of
  // their own may answer a line's addresses at once, and the last names it.
  std::atomic<int> unanswered;
  bool named;  // an address was replaced by a name
  // Set by its resolver (or the reader) as the writer may take it; the
  // writer looks under the window lock, and is woken under it.
  std::atomic<bool> done;
  pending_line* next;       // the following line of the input
  pending_line* next_done;  // the following line its resolver has answered
  line_block* block;        // where the record is
};

// The i-th address of a line.
inline line_address* address_of(pending_line* line, int i) {
  return i == 0 ? &line->first : &line->more[i - 1];
}

// Lines are made one after the other in blocks of many and are written in
// the same order, so a block goes when the last of its lines is written.
// A line then costs the allocator nothing; a block of its own a line made
// the reader's allocations and the writer's frees contend for the
// allocator's lock, and that set the pace of lines answered from memory.
class line_store {
 public:
  line_store() = default;
  ~line_store();
  line_store(const line_store&) = delete;
  line_store& operator=(const line_store&) = delete;

  // A record for a line of `length` bytes, copied from bytes, with room
  // for a name after them; null when memory ran out. Only one thread makes
  // lines.
  pending_line* make(const char* bytes, size_t length);

  // Lets a written line go, with what it holds; from any one thread.
  static void release(pending_line* line);

 private:
  line_block* filling_ = nullptr;  // the block lines are made in
};

#endif  // REVNAME_LOG_FILTER_LINE_STORE_H_
