#include "log/filter/line_reader.h"

#include <cstdlib>
#include <cstring>

#include "net/address_text.h"

namespace {

// Adds to a count only its reader writes, which other threads may read.
void add(std::atomic<uint64_t>* count, uint64_t more) {
  count->store(count->load(std::memory_order_relaxed) + more, std::memory_order_relaxed);
}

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

// An address written whole in text[start, end), an IPv6 one maybe with its
// zone id, which stays after the name as in every mode: true with span set
// (the address's bytes alone).
bool whole_address(const char* text, size_t start, size_t end, address_span* span) {
  const char* percent = static_cast<const char*>(memchr(text + start, '%', end - start));
  if (percent && zone_id_length(percent, static_cast<size_t>(text + end - percent))) {
    size_t address_end = static_cast<size_t>(percent - text);
    return whole_address(text, start, address_end, span) && span->address_length == 16;
  }
  span->start = start;
  span->length = end - start;
  if (parse_strict_ipv4(text + start, end - start, span->address))
    span->address_length = 4;
  else if (parse_ipv6_text(text + start, end - start, span->address))
    span->address_length = 16;
  else
    return false;
  return true;
}

// The address of a JSON string's contents text[start, end), written
// ADDRESS, IPV4:PORT, [IPV6] or [IPV6]:PORT: true with span set.
bool address_in_value(const char* text, size_t start, size_t end, address_span* span) {
  if (whole_address(text, start, end, span))
    return true;
  if (end - start > 2 && text[start] == '[') {
    const char* close = static_cast<const char*>(memchr(text + start, ']', end - start));
    if (!close)
      return false;
    size_t after = static_cast<size_t>(close - text) + 1;
    bool port_after =
        after == end || (text[after] == ':' && is_port_text(text + after + 1, end - after - 1));
    return port_after && whole_address(text, start + 1, after - 1, span) &&
           span->address_length == 16;
  }
  const char* colon = static_cast<const char*>(memchr(text + start, ':', end - start));
  if (!colon)
    return false;
  size_t port = static_cast<size_t>(colon - text) + 1;
  return is_port_text(text + port, end - port) &&
         whole_address(text, start, static_cast<size_t>(colon - text), span) &&
         span->address_length == 4;
}

}  // namespace

// The address at one JSON path of a line, and where its name goes:
// whether there is one.
bool line_reader::find_json_address(const char* text, size_t length, const json_address& rule,
                                    line_address* found) {
  json_value_span value;
  address_span span;
  // The value's own bytes must be the address: one written with escapes
  // is left alone.
  if (find_json_value(text, length, rule.path, &value) != json_find::found || !value.is_string ||
      memchr(text + value.start, '\\', value.end - value.start) ||
      !address_in_value(text, value.start + 1, value.end - 1, &span))
    return false;
  *found = line_address();
  found->span = span;
  if (!rule.has_name_field) {
    found->form = NAME_IN_JSON_STRING;
    found->target_start = span.start;
    found->target_length = span.length;
    return true;
  }
  json_member_place place;
  if (!find_json_member_place(text, length, rule.name_field, &place))
    return false;
  found->form = place.exists ? NAME_AS_JSON_VALUE : NAME_AS_JSON_MEMBER;
  found->target_start = place.exists ? place.start : place.at;
  found->target_length = place.exists ? place.end - place.start : 0;
  found->comma = place.comma;
  return true;
}

// The addresses at the JSON paths of a line, in the order of the places
// their names go (members added at one place in the order of the paths);
// one whose place overlaps another's is left alone. A line with none is
// counted as passed.
size_t line_reader::find_json_addresses(const char* text, size_t length, line_address* found) {
  size_t count = 0;
  const std::vector<json_address>& rules = *rules_.json;
  for (size_t k = 0; k < rules.size() && count < MAX_LINE_ADDRESSES; ++k) {
    line_address address;
    if (!find_json_address(text, length, rules[k], &address))
      continue;
    address.key = static_cast<unsigned char>(k);
    // Into its place by target, after those of the same place.
    size_t at = count;
    while (at > 0 && found[at - 1].target_start > address.target_start)
      --at;
    bool overlaps =
        (at > 0 &&
         found[at - 1].target_start + found[at - 1].target_length > address.target_start) ||
        (at < count && address.target_start + address.target_length > found[at].target_start) ||
        (at > 0 && found[at - 1].target_start == address.target_start &&
         (found[at - 1].target_length > 0 || address.target_length > 0));
    if (overlaps)
      continue;
    // A member added where another was added just before it follows it.
    if (at > 0 && address.form == NAME_AS_JSON_MEMBER &&
        found[at - 1].form == NAME_AS_JSON_MEMBER &&
        found[at - 1].target_start == address.target_start)
      address.comma = true;
    for (size_t m = count; m > at; --m)
      found[m] = found[m - 1];
    found[at] = address;
    ++count;
  }
  if (count == 0)
    add(&json_passed_, 1);
  return count;
}

// The addresses that a line's text holds, as the rules say where to look
// and how their names are written: answers how many were found.
size_t line_reader::find_line_addresses(const char* text, size_t length, line_address* found) {
  if (rules_.json && !rules_.json->empty())
    return find_json_addresses(text, length, found);
  address_span spans[MAX_LINE_ADDRESSES];
  size_t count = 0;
  if (rules_.anywhere) {
    count = find_addresses(text, length, spans, MAX_LINE_ADDRESSES);
  } else {
    for (int field : *rules_.fields) {
      size_t start, field_length;
      if (count < MAX_LINE_ADDRESSES && find_field(text, length, field, &start, &field_length) &&
          whole_address(text, start, start + field_length, &spans[count]))
        ++count;
    }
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

// Whether an address is left alone: in a --skip range, or outside every
// --only range when there are some.
bool line_reader::skipped_address(const name_request& request) const {
  if (rules_.skip && in_address_ranges(*rules_.skip, request.address, request.length))
    return true;
  return rules_.only && !rules_.only->empty() &&
         !in_address_ranges(*rules_.only, request.address, request.length);
}

// Makes the pending line for the bytes of one input line and adds it to
// the batch.
read_result line_reader::take_line(const char* bytes, size_t length) {
  pending_line* line = store_->make(bytes, length);
  if (!line)
    return read_result::no_memory;
  add(&lines_, 1);
  line_address addresses[MAX_LINE_ADDRESSES];
  size_t found = find_line_addresses(line->bytes, line_text_length(line->bytes, length), addresses);
  // Each asked as what it holds (an IPv4-mapped address as the IPv4
  // address), unless it is left alone.
  size_t kept = 0;
  for (size_t i = 0; i < found; ++i) {
    name_request& request = addresses[i].request;
    const address_span& span = addresses[i].span;
    if (span.address_length == 16 && ipv4_of_mapped(span.address, request.address)) {
      request.length = 4;
    } else {
      memcpy(request.address, span.address, 16);
      request.length = span.address_length;
    }
    if (skipped_address(request)) {
      add(&skipped_, 1);
      continue;
    }
    addresses[kept++] = addresses[i];
  }
  found = kept;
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
  }
  add(&addresses_, found);
  batch_.add(line);
  return read_result::ok;
}

read_result line_reader::hand_batch() {
  return window_->hand(&batch_) ? read_result::ok : read_result::output_failed;
}

read_result line_reader::take(const char* bytes, size_t count) {
  size_t at = 0;
  while (at < count) {
    const char* end = static_cast<const char*>(memchr(bytes + at, '\n', count - at));
    size_t piece = end ? static_cast<size_t>(end - (bytes + at)) + 1 : count - at;
    if (carried_ == 0 && end) {
      if (take_line(bytes + at, piece) != read_result::ok)
        return read_result::no_memory;
    } else {
      if (carried_ + piece > carry_size_) {
        size_t size = (carried_ + piece) * 2;
        char* larger = static_cast<char*>(realloc(carry_, size));
        if (!larger)
          return read_result::no_memory;
        carry_ = larger;
        carry_size_ = size;
      }
      // piece is at least 1, so carry_ was made above when it was null
      // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
      memcpy(carry_ + carried_, bytes + at, piece);
      carried_ += piece;
      if (end) {
        read_result taken = take_line(carry_, carried_);
        carried_ = 0;
        if (carry_size_ > KEPT_CARRY_SIZE)
          let_go_of_carry();
        if (taken != read_result::ok)
          return taken;
      }
    }
    at += piece;
  }
  return hand_batch();
}

read_result line_reader::end_file() {
  return carried_ > 0 ? take("\n", 1) : hand_batch();
}

read_result line_reader::end_input() {
  read_result result = read_result::ok;
  if (carried_ > 0)
    result = take_line(carry_, carried_);
  carried_ = 0;
  if (carry_size_ > KEPT_CARRY_SIZE)
    let_go_of_carry();
  read_result handed = hand_batch();
  return result != read_result::ok ? result : handed;
}
