#include "log/filter/line_reader.h"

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

namespace {

// An address written whole in text[start, end): 1 with span set.
int whole_address(const char* text, size_t start, size_t end, address_span* span) {
  span->start = start;
  span->length = end - start;
  if (parse_strict_ipv4(text + start, end - start, span->address))
    span->address_length = 4;
  else if (parse_ipv6_text(text + start, end - start, span->address))
    span->address_length = 16;
  else
    return 0;
  return 1;
}

// Whether text[start, end) is a port: 1 to 5 digits, at most 65535.
bool is_port(const char* text, size_t start, size_t end) {
  if (end <= start || end - start > 5)
    return false;
  long value = 0;
  for (size_t i = start; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
  }
  return value <= 65535;
}

// The address of a JSON string's contents text[start, end), written
// ADDRESS, IPV4:PORT, [IPV6] or [IPV6]:PORT: 1 with span set.
int address_in_value(const char* text, size_t start, size_t end, address_span* span) {
  if (whole_address(text, start, end, span))
    return 1;
  if (end - start > 2 && text[start] == '[') {
    const char* close = static_cast<const char*>(memchr(text + start, ']', end - start));
    if (!close)
      return 0;
    size_t after = static_cast<size_t>(close - text) + 1;
    bool port_after = after == end || (text[after] == ':' && is_port(text, after + 1, end));
    return port_after && whole_address(text, start + 1, after - 1, span) &&
           span->address_length == 16;
  }
  const char* colon = static_cast<const char*>(memchr(text + start, ':', end - start));
  return colon && is_port(text, static_cast<size_t>(colon - text) + 1, end) &&
         whole_address(text, start, static_cast<size_t>(colon - text), span) &&
         span->address_length == 4;
}

}  // namespace

// The address at the JSON path of a line, and where its name goes: 1
// when there is one, else 0 (and the line is counted as passed).
size_t line_reader::find_json_address(const char* text, size_t length, line_address* found) {
  json_value_span value;
  address_span span;
  // The value's own bytes must be the address: one written with escapes
  // is left alone.
  if (find_json_value(text, length, *rules_.json, &value) != JSON_FOUND || !value.is_string ||
      memchr(text + value.start, '\\', value.end - value.start) ||
      !address_in_value(text, value.start + 1, value.end - 1, &span)) {
    ++json_passed_;
    return 0;
  }
  *found = line_address();
  found->span = span;
  if (!rules_.name_field) {
    found->form = NAME_IN_JSON_STRING;
    found->target_start = span.start;
    found->target_length = span.length;
    return 1;
  }
  json_member_place place;
  if (!find_json_member_place(text, length, *rules_.name_field, &place)) {
    ++json_passed_;
    return 0;
  }
  found->form = place.exists ? NAME_AS_JSON_VALUE : NAME_AS_JSON_MEMBER;
  found->target_start = place.exists ? place.start : place.at;
  found->target_length = place.exists ? place.end - place.start : 0;
  found->comma = place.comma;
  return 1;
}

// The addresses that a line's text holds, as the rules say where to look
// and how their names are written: answers how many were found.
size_t line_reader::find_line_addresses(const char* text, size_t length, line_address* found) {
  if (rules_.json)
    return find_json_address(text, length, found);
  address_span spans[MAX_LINE_ADDRESSES];
  size_t count = 0;
  if (rules_.anywhere) {
    count = find_addresses(text, length, spans, MAX_LINE_ADDRESSES);
  } else {
    size_t start, field_length;
    if (find_field(text, length, rules_.field, &start, &field_length) &&
        whole_address(text, start, start + field_length, &spans[0]))
      count = 1;
  }
  for (size_t i = 0; i < count; ++i) {
    found[i] = line_address();
    found[i].span = spans[i];
    found[i].form = rules_.keep_address ? NAME_BESIDE_ADDRESS : NAME_IN_PLACE;
    found[i].target_start = spans[i].start;
    found[i].target_length = spans[i].length;
  }
  return count;
}

// Makes the pending line for the bytes of one input line and adds it to
// the batch.
read_result line_reader::take_line(const char* bytes, size_t length) {
  pending_line* line = store_->make(bytes, length);
  if (!line)
    return READ_NO_MEMORY;
  ++lines_;
  line_address addresses[MAX_LINE_ADDRESSES];
  size_t found = find_line_addresses(line->bytes, line_text_length(line->bytes, length), addresses);
  if (found > 1) {
    line->more = static_cast<line_address*>(calloc(found - 1, sizeof(line_address)));
    if (!line->more)
      found = 1;  // no memory for the others: they stay as they are
  }
  line->address_count = static_cast<int>(found);
  line->unanswered.store(line->address_count, std::memory_order_relaxed);
  for (size_t i = 0; i < found; ++i) {
    line_address* address = address_of(line, static_cast<int>(i));
    *address = addresses[i];
    address->line = line;
    memcpy(address->request.address, addresses[i].span.address, 16);
    address->request.length = addresses[i].span.address_length;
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
