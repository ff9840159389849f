#include "log/line_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

// A carry buffer larger than this is given back once its line has gone,
// so that one very long line does not hold its room for the whole run.
const size_t KEPT_CARRY_SIZE = 1024 * 1024;

}  // namespace

line_reader::~line_reader() {
  free(carry_);
}

void line_reader::let_go_of_carry() {
  free(carry_);
  carry_ = nullptr;
  carry_size_ = 0;
}

// The addresses that a line's text holds, as the rules say where to
// look: answers how many spans were found.
size_t line_reader::find_line_addresses(const char* text, size_t length,
                                        address_span* spans) const {
  if (rules_.anywhere)
    return find_addresses(text, length, spans, MAX_LINE_ADDRESSES);
  size_t start, field_length;
  if (!find_field(text, length, rules_.field, &start, &field_length))
    return 0;
  spans[0].start = start;
  spans[0].length = field_length;
  if (parse_strict_ipv4(text + start, field_length, spans[0].address))
    spans[0].address_length = 4;
  else if (parse_ipv6_text(text + start, field_length, spans[0].address))
    spans[0].address_length = 16;
  else
    return 0;
  return 1;
}

// Makes the pending line for the bytes of one input line and adds it to
// the batch.
read_result line_reader::take_line(const char* bytes, size_t length) {
  pending_line* line = store_->make(bytes, length);
  if (!line)
    return READ_NO_MEMORY;
  ++lines_;
  address_span spans[MAX_LINE_ADDRESSES];
  size_t found = find_line_addresses(line->bytes, line_text_length(line->bytes, length), spans);
  if (found > 1) {
    line->more = static_cast<line_address*>(calloc(found - 1, sizeof(line_address)));
    if (!line->more)
      found = 1;  // no memory for the others: they stay as they are
  }
  line->address_count = static_cast<int>(found);
  line->unanswered = line->address_count;
  for (size_t i = 0; i < found; ++i) {
    line_address* address = address_of(line, static_cast<int>(i));
    address->line = line;
    address->span = spans[i];
    memcpy(address->request.address, spans[i].address, 16);
    address->request.length = spans[i].address_length;
  }
  addresses_ += found;
  batch_.add(line);
  return READ_OK;
}

read_result line_reader::hand_batch() {
  return window_->hand(&batch_) ? READ_OK : READ_OUTPUT_FAILED;
}

read_result line_reader::take(const char* bytes, size_t count) {
  size_t at = 0;
  while (at < count) {
    const char* end = static_cast<const char*>(memchr(bytes + at, '\n', count - at));
    size_t piece = end ? static_cast<size_t>(end - (bytes + at)) + 1 : count - at;
    if (carried_ == 0 && end) {
      if (take_line(bytes + at, piece) != READ_OK)
        return READ_NO_MEMORY;
    } else {
      if (carried_ + piece > carry_size_) {
        size_t size = (carried_ + piece) * 2;
        char* larger = static_cast<char*>(realloc(carry_, size));
        if (!larger)
          return READ_NO_MEMORY;
        carry_ = larger;
        carry_size_ = size;
      }
      memcpy(carry_ + carried_, bytes + at, piece);
      carried_ += piece;
      if (end) {
        read_result taken = take_line(carry_, carried_);
        carried_ = 0;
        if (carry_size_ > KEPT_CARRY_SIZE)
          let_go_of_carry();
        if (taken != READ_OK)
          return taken;
      }
    }
    at += piece;
  }
  return hand_batch();
}

read_result line_reader::end_input() {
  read_result result = READ_OK;
  if (carried_ > 0)
    result = take_line(carry_, carried_);
  carried_ = 0;
  if (carry_size_ > KEPT_CARRY_SIZE)
    let_go_of_carry();
  read_result handed = hand_batch();
  return result != READ_OK ? result : handed;
}
