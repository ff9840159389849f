#include "log/filter/line_resolver.h"

#include <cstdlib>
#include <cstring>

#include "os/clock.h"

namespace {

// How often a resolver publishes its counts, for the counts of a run that
// goes on.
const int64_t PUBLISH_EVERY_MS = 100;

// The line's bytes become `named` (a heap block of `length` bytes).
void use_bytes(pending_line* line, char* named, size_t length) {
  if (line->bytes_apart)
    free(line->bytes);
  line->bytes = named;
  line->length = length;
  line->bytes_apart = true;
}

// Puts text in place of a line's bytes [start, start + length): where the
// line is when it has room, else in a new block.
void replace_in_line(pending_line* line, size_t start, size_t length, const std::string& text) {
  size_t after = line->length - start - length;
  size_t new_length = line->length - length + text.size();
  // The record's own bytes have room for its length as read and a name.
  if (!line->bytes_apart && new_length <= line->window_bytes + NAME_ROOM) {
    memmove(line->bytes + start + text.size(), line->bytes + start + length, after);
    memcpy(line->bytes + start, text.data(), text.size());
    line->length = new_length;
    return;
  }
  size_t replaced = 0;
  char* named =
      replace_field(line->bytes, line->length, start, length, text.data(), text.size(), &replaced);
  if (named)
    use_bytes(line, named, replaced);
}

// How an address's name goes into its line.
name_target target_of(const line_address& address) {
  return {address.form, address.key, address.comma, address.request.failed};
}

}  // namespace

// Writes one address's name (or its text for no name) in its place.
void line_resolver::name_one_address(pending_line* line, const line_address& address,
                                     const char* name) {
  if (!render_name(target_of(address), settings_, name, line->bytes + address.span.start,
                   address.span.length, &rendered_))
    return;
  replace_in_line(line, address.target_start, address.target_length, rendered_);
  line->named = line->named || name;
}

// Writes the names of a line's addresses in their places, once all have
// their answers. No lock held, as only the resolver has the line now.
void line_resolver::name_line(pending_line* line) {
  address_span targets[MAX_LINE_ADDRESSES];
  const char* texts[MAX_LINE_ADDRESSES];
  size_t lengths[MAX_LINE_ADDRESSES];
  if (renders_.size() < MAX_LINE_ADDRESSES)
    renders_.resize(MAX_LINE_ADDRESSES);
  bool any = false;
  for (int i = 0; i < line->address_count; ++i) {
    line_address* address = address_of(line, i);
    targets[i] = address->span;
    targets[i].start = address->target_start;
    targets[i].length = address->target_length;
    bool written =
        !address->left_as_read &&
        render_name(target_of(*address), settings_, address->name,
                    line->bytes + address->span.start, address->span.length, &renders_[i]);
    texts[i] = written ? renders_[i].data() : nullptr;
    lengths[i] = renders_[i].size();
    any = any || written;
    line->named = line->named || address->name;
  }
  if (any) {
    size_t length = 0;
    char* named = replace_spans(line->bytes, line->length, targets, texts, lengths,
                                static_cast<size_t>(line->address_count), &length);
    if (named)
      use_bytes(line, named, length);
  }
  for (int i = 0; i < line->address_count; ++i)
    free(address_of(line, i)->name);
  free(line->more);
  line->more = nullptr;
}

void line_resolver::line_answered(pending_line* line) {
  line->next_done = answered_lines_;
  answered_lines_ = line;
}

// Keeps the answer for one address of a line (names come with the form of
// host names, and are written as they are); names the line when it was
// the last one waiting. A line's one address gets its name right away.
void line_resolver::address_answered(line_address* address, const char* name) {
  pending_line* line = address->line;
  if (line->address_count == 1) {
    if (!address->left_as_read)
      name_one_address(line, line->first, name);
    line_answered(line);
    return;
  }
  if (name) {
    size_t length = strlen(name);
    address->name = static_cast<char*>(malloc(length + 1));
    if (address->name) {
      memcpy(address->name, name, length + 1);
      address->name_length = length;
    }
  }
  // The other resolvers' answers to the line are seen once it is the last.
  if (line->unanswered.fetch_sub(1, std::memory_order_acq_rel) > 1)
    return;
  name_line(line);
  line_answered(line);
}

void line_resolver::answered(void* self, name_request* request, const char* found) {
  static_cast<line_resolver*>(self)->address_answered(reinterpret_cast<line_address*>(request),
                                                      found);
}

// Addresses never asked stay as they were read, as do the lines of which
// they were the last.
void line_resolver::stop_asking() {
  names_.abandon();
  bool ended = false;
  for (line_address* address = window_->take_jobs(number_, &ended); address;) {
    line_address* next = address->next_job;
    address->left_as_read = true;
    address_answered(address, nullptr);
    address = next;
  }
  window_->finish_lines(answered_lines_);
  answered_lines_ = nullptr;
}

void line_resolver::run() {
  for (;;) {
    if (window_->stopping()) {
      stop_asking();
      break;
    }
    bool ended = false;
    line_address* in_order = window_->take_jobs(number_, &ended);
    if (!in_order && ended && !names_.busy())
      break;
    bool took_jobs = in_order != nullptr;
    while (in_order) {
      // Its line may be answered, and handed on, once it is asked.
      line_address* next = in_order->next_job;
      names_.ask(&in_order->request);
      in_order = next;
    }
    window_->finish_lines(answered_lines_);
    answered_lines_ = nullptr;
    // With jobs just taken, more may be queued already: look, not wait;
    // with counts not yet published, wait no longer than their time.
    unpublished_ = unpublished_ || took_jobs;
    int64_t wait = took_jobs ? 0 : -1;
    if (unpublished_ && wait < 0) {
      int64_t left = published_ms_ + PUBLISH_EVERY_MS - os_clock_ms();
      wait = left > 0 ? left : 0;
    }
    names_.run(wait);
    unpublished_ = unpublished_ || answered_lines_;
    window_->finish_lines(answered_lines_);
    answered_lines_ = nullptr;
    if (progress_)
      window_->note_lookups(number_, names_.in_flight(), names_.window(),
                            names_.counts().from_cache);
    // The counts so far, for a run that writes them as it goes.
    int64_t now = os_clock_ms();
    if (unpublished_ && now - published_ms_ >= PUBLISH_EVERY_MS) {
      published_ms_ = now;
      unpublished_ = false;
      window_->publish_counts(number_, names_.counts());
    }
  }
  window_->publish_counts(number_, names_.counts());
  // Every line has its answer: the last answers go into the file while
  // the writer writes.
  names_.close_file();
  window_->resolving_done();
}
