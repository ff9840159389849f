#include "log/filter/line_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

struct line_block {
  std::atomic<size_t> holders;  // its lines not yet written, and 1 while the store fills it
  size_t used, size;            // bytes from the block's start
};

namespace {

const size_t LINE_BLOCK_SIZE = 256 * 1024;
const size_t LINE_ALIGNMENT = alignof(std::max_align_t);

size_t aligned(size_t size) {
  return (size + LINE_ALIGNMENT - 1) / LINE_ALIGNMENT * LINE_ALIGNMENT;
}

void let_go_of(line_block* block) {
  if (block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~line_block();
    free(block);
  }
}

}  // namespace

line_store::~line_store() {
  if (filling_)
    let_go_of(filling_);  // the store's hold: its lines let it go as they are written
}

pending_line* line_store::make(const char* bytes, size_t length) {
  size_t need = aligned(sizeof(pending_line) + length + NAME_ROOM);
  if (!filling_ || filling_->used + need > filling_->size) {
    size_t start = aligned(sizeof(line_block));
    size_t size = start + need > LINE_BLOCK_SIZE ? start + need : LINE_BLOCK_SIZE;
    void* memory = malloc(size);
    if (!memory)
      return nullptr;
    if (filling_)
      let_go_of(filling_);
    filling_ = new (memory) line_block;
    filling_->holders.store(1, std::memory_order_relaxed);
    filling_->used = start;
    filling_->size = size;
  }
  char* at = reinterpret_cast<char*>(filling_) + filling_->used;
  filling_->used += need;
  filling_->holders.fetch_add(1, std::memory_order_relaxed);
  pending_line* line = new (at) pending_line();  // every member zero
  line->block = filling_;
  line->bytes = reinterpret_cast<char*>(line + 1);
  memcpy(line->bytes, bytes, length);
  line->length = length;
  line->window_bytes = length;
  return line;
}

void line_store::release(pending_line* line) {
  if (line->bytes_apart)
    free(line->bytes);
  free(line->more);  // a line written before its addresses were asked
  let_go_of(line->block);
}
