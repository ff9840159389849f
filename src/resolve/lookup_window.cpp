#include "resolve/lookup_window.h"

namespace {

const double FIRST_SIZE = 256;
// Slow start grows by this much an answer: the window triples each round
// trip, so that a server that takes thousands at once gets them in a few.
const double SLOW_START_STEP = 2;
const double SMALLEST_SIZE = 4;
// What a loss leaves of the window, and what a burst of refusals leaves.
const double AFTER_LOSS = 0.5;
const double AFTER_REFUSALS = 0.75;

}  // namespace

lookup_window::lookup_window(int bound, bool fixed) : bound_(bound > 0 ? bound : 1), fixed_(fixed) {
  size_ = fixed_ || bound_ < FIRST_SIZE ? bound_ : FIRST_SIZE;
  threshold_ = bound_;
  smallest_ = largest_ = static_cast<int>(size_);
}

void lookup_window::note_size() {
  int now = static_cast<int>(size_);
  if (now < smallest_)
    smallest_ = now;
  if (now > largest_)
    largest_ = now;
}

void lookup_window::shrink(double factor) {
  // Once a window: the losses of the lookups already out when it narrowed
  // say nothing new.
  if (fixed_ || since_shrink_ < shrunk_at_)
    return;
  size_ = size_ * factor < SMALLEST_SIZE ? SMALLEST_SIZE : size_ * factor;
  if (size_ > bound_)
    size_ = bound_;
  threshold_ = size_;
  since_shrink_ = 0;
  shrunk_at_ = static_cast<int>(size_);
  epoch_answers_ = epoch_failures_ = 0;
  note_size();
}

void lookup_window::answered(int in_flight) {
  ++since_shrink_;
  if (++epoch_answers_ >= size_)
    epoch_answers_ = epoch_failures_ = 0;
  if (fixed_ || 2 * in_flight < size_)
    return;
  size_ += size_ < threshold_ ? SLOW_START_STEP : 1 / size_;
  if (size_ > bound_)
    size_ = bound_;
  note_size();
}

void lookup_window::lost() {
  shrink(AFTER_LOSS);
}

void lookup_window::lost_query(int64_t sent_ms, int64_t now_ms) {
  if (fixed_ || sent_ms < shrunk_ms_)
    return;
  since_shrink_ = shrunk_at_;  // narrows now, whatever the count of answers says
  shrink(AFTER_LOSS);
  shrunk_ms_ = now_ms;
}

void lookup_window::server_failed() {
  ++since_shrink_;
  ++epoch_failures_;
  if (epoch_failures_ >= 2 && epoch_failures_ * 8 >= size_) {
    shrink(AFTER_REFUSALS);
    return;
  }
  if (++epoch_answers_ >= size_)
    epoch_answers_ = epoch_failures_ = 0;
}
