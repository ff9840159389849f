#include "log/pace/lookup_window.h"

namespace {

const double FIRST_SIZE = 256;
// Slow start grows by this much an answer: the window triples each round
// trip, so that a server that takes thousands at once gets them in a few.
const double SLOW_START_STEP = 2;
const double SMALLEST_SIZE = 4;
// What a loss leaves of the window, and what a burst of refusals leaves.
const double AFTER_LOSS = 0.5;
const double AFTER_REFUSALS = 0.75;
// The weight of each resend's outcome in the evidence that the server
// drops queries, and the evidence that lets late queries narrow the window.
const double EVIDENCE_WEIGHT = 1.0 / 8;
// A dropped query is known only a resend wait (200 ms at least) after it
// was sent, where a loopback server answers in a millisecond: meanwhile
// the window grows at most this much, so that it overshoots what the
// server takes by that at most.
const int64_t GROWTH_PERIOD_MS = 200;
const double GROWTH_IN_A_PERIOD = 2;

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
  size_before_late_ = 0;  // a later narrowing stands on its own
  since_shrink_ = 0;
  shrunk_at_ = static_cast<int>(size_);
  epoch_answers_ = epoch_failures_ = epoch_late_ = 0;
  period_base_ = size_;
  note_size();
}

void lookup_window::answered(int in_flight, int64_t now_ms) {
  ++since_shrink_;
  if (++epoch_answers_ >= size_)
    epoch_answers_ = epoch_failures_ = epoch_late_ = 0;
  if (fixed_ || 2 * in_flight < size_)
    return;
  if (now_ms >= 0 && now_ms - period_start_ms_ >= GROWTH_PERIOD_MS) {
    period_start_ms_ = now_ms;
    period_base_ = size_;
  }
  double most = now_ms >= 0 && GROWTH_IN_A_PERIOD * period_base_ < bound_
                    ? GROWTH_IN_A_PERIOD * period_base_
                    : bound_;
  double grown = size_ + (size_ < threshold_ ? SLOW_START_STEP : 1 / size_);
  if (grown <= most)
    size_ = grown;
  else if (most > size_)
    size_ = most;
  note_size();
}

void lookup_window::lost() {
  shrink(AFTER_LOSS);
}

void lookup_window::late_queries(int count, int64_t sent_ms, int64_t now_ms) {
  if (fixed_ || sent_ms < shrunk_ms_)
    return;
  epoch_late_ += count;
  if (epoch_late_ < 2 || epoch_late_ * 8 < size_ || drop_evidence_ < EVIDENCE_SHOWN)
    return;
  double before = size_;
  int burst = epoch_late_;
  since_shrink_ = shrunk_at_;  // narrows now, whatever the count of answers says
  shrink(AFTER_LOSS);
  size_before_late_ = before;
  late_that_narrowed_ = burst;
  needless_since_ = 0;
  shrunk_ms_ = now_ms;
}

void lookup_window::resends_settled(int dropped, int not_dropped) {
  for (int i = 0; i < dropped; ++i)
    drop_evidence_ += (1 - drop_evidence_) * EVIDENCE_WEIGHT;
  for (int i = 0; i < not_dropped; ++i)
    drop_evidence_ -= drop_evidence_ * EVIDENCE_WEIGHT;
  if (size_before_late_ <= 0)
    return;
  needless_since_ += not_dropped;
  if (2 * needless_since_ < late_that_narrowed_)
    return;
  // The narrowing was needless: back to where it was.
  size_ = size_before_late_ < bound_ ? size_before_late_ : bound_;
  threshold_ = size_ > threshold_ ? size_ : threshold_;
  size_before_late_ = 0;
  period_base_ = size_;
  note_size();
}

void lookup_window::refused() {
  ++since_shrink_;
  ++epoch_failures_;
  if (epoch_failures_ >= 2 && epoch_failures_ * 8 >= size_) {
    shrink(AFTER_REFUSALS);
    return;
  }
  if (++epoch_answers_ >= size_)
    epoch_answers_ = epoch_failures_ = epoch_late_ = 0;
}
