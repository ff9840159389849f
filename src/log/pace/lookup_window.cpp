#include "log/pace/lookup_window.h"

namespace {

const double FIRST_SIZE = 256;
// Slow start by the answer grows by this much an answer: the window
// triples each round trip, so that a server that takes thousands at once
// gets them in a few.
const double SLOW_START_STEP = 2;
const double SMALLEST_SIZE = 4;
// What a burst of drops (or a loss) leaves of the window, and what a burst
// of refusals leaves.
const double AFTER_LOSS = 0.5;
const double AFTER_REFUSALS = 0.75;
// The weight of each resend's outcome in the evidence that the server
// drops queries, and the evidence that says it does.
const double EVIDENCE_WEIGHT = 1.0 / 8;
// A dropped query is known only a resend wait (200 ms at least) after it
// was sent, where a loopback server answers in a millisecond: meanwhile
// the window grows at most this much, so that it overshoots what the
// server takes by that at most.
const int64_t GROWTH_PERIOD_MS = 200;
const double GROWTH_IN_A_PERIOD = 2;
// Before the first answer, by the clock, nothing shows what the server
// takes, nor can until a resend wait has passed (a second, no round trip
// being known): doubling reaches the bound in about that time anyway, and
// growing fourfold only gets there sooner where the first answers take a
// few periods. (Faster growth once answers have come, however slow they
// are, lost names through a server that limits each client's rate: see
// bench/README.md.)
const double GROWTH_BEFORE_ANY_ANSWER = 4;
// By the clock, a doubling that brought at least this much more answers in
// the period after it, where the period before held a window of them at
// least, showed the server taking all it was given: the window then grows
// fourfold at that period's end, twice what it reached by the answer in
// it, as slow start by the answer does in a round trip. (Growing fourfold
// at once, unshown, lost names through a server that limits each client's
// rate; there the answers do not grow with the window.)
const double ANSWERS_IN_STEP = 1.75;
const double GROWTH_IN_STEP = 4;
// By the clock, slow start ends once a doubling brought less than this
// much more answers in the period after it, where the period before held
// a window of them at least (the server's pipe is full, as BBR finds it).
const double FULL_PIPE_GROWTH = 1.25;
// It grows in no period in which more than one lookup out in this many
// was overdue: through a recursive server, a dead zone's lookups wait
// there for seconds, and too many of them at once make it drop the others.
const int OVERDUE_SHARE = 8;

}  // namespace

lookup_window::lookup_window(int bound, bool fixed) : bound_(bound > 0 ? bound : 1), fixed_(fixed) {
  size_ = fixed_ || bound_ < FIRST_SIZE ? bound_ : FIRST_SIZE;
  threshold_ = bound_;
  period_base_ = last_period_base_ = size_;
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
  drop_epoch_answers_ = epoch_dropped_ = late_since_shrink_ = 0;
  period_base_ = size_;
  note_size();
}

void lookup_window::next_period(int64_t now_ms) {
  if (now_ms < 0 || now_ms - period_start_ms_ < GROWTH_PERIOD_MS)
    return;
  bool clean = false;
  if (by_the_clock_ && in_slow_start()) {
    bool late_burst = period_late_ >= 2 &&
                      (8 * period_late_ >= period_answers_ || 16 * period_late_ >= period_base_);
    bool measured = last_period_grew_ && last_period_answers_ >= last_period_base_;
    bool pipe_full = measured && period_answers_ < FULL_PIPE_GROWTH * last_period_answers_;
    bool in_step = measured && period_answers_ >= ANSWERS_IN_STEP * last_period_answers_;
    if (late_burst && !pipe_full) {
      threshold_ = size_;  // (the late queries were sent before it last doubled)
    } else if (pipe_full) {
      if (last_period_base_ < size_)
        size_ = last_period_base_ < SMALLEST_SIZE ? SMALLEST_SIZE : last_period_base_;
      threshold_ = size_;
      note_size();
    } else if (period_in_use_ && !period_overdue_) {
      double growth = growth_in_a_period(in_step);
      double grown = growth * period_base_ < bound_ ? growth * period_base_ : bound_;
      if (grown > size_)
        size_ = grown;
      clean = true;
      note_size();
    }
  }
  last_period_base_ = period_base_;
  last_period_answers_ = period_answers_;
  last_period_grew_ = size_ > period_base_;
  last_period_clean_ = clean;
  period_base_ = size_;
  period_start_ms_ = now_ms;
  period_answers_ = period_late_ = 0;
  period_in_use_ = period_overdue_ = false;
}

double lookup_window::growth_in_a_period(bool answers_in_step) const {
  if (!by_the_clock_)
    return GROWTH_IN_A_PERIOD;
  if (!answer_came_)
    return GROWTH_BEFORE_ANY_ANSWER;
  return answers_in_step ? GROWTH_IN_STEP : GROWTH_IN_A_PERIOD;
}

void lookup_window::answered(int in_flight, int64_t now_ms, int overdue) {
  ++since_shrink_;
  if (++epoch_answers_ >= size_)
    epoch_answers_ = epoch_failures_ = 0;
  // (drops are shown a resend wait after they happened, in bursts: their
  // epoch spans a period too, however many answers came meanwhile)
  if (++drop_epoch_answers_ >= size_ &&
      (now_ms < 0 || now_ms - drop_epoch_start_ms_ >= GROWTH_PERIOD_MS)) {
    drop_epoch_answers_ = epoch_dropped_ = 0;
    drop_epoch_start_ms_ = now_ms;
  }
  if (fixed_)
    return;
  next_period(now_ms);  // (a period that ends now brought no answer before this one)
  answer_came_ = true;
  ++period_answers_;
  if (!note_use(in_flight, overdue))
    return;
  // (by the clock, it doubles at the period's end; within one only after
  // a period that showed nothing amiss, as the overdue lookups are known
  // only a while after they were sent)
  if (by_the_clock_ && now_ms >= 0 && in_slow_start() && !last_period_clean_)
    return;
  double most = now_ms >= 0 && GROWTH_IN_A_PERIOD * period_base_ < bound_
                    ? GROWTH_IN_A_PERIOD * period_base_
                    : bound_;
  double grown = size_ + (in_slow_start() ? SLOW_START_STEP : 1 / size_);
  if (grown <= most)
    size_ = grown;
  else if (most > size_)
    size_ = most;
  note_size();
}

bool lookup_window::note_use(int in_flight, int overdue) {
  if (OVERDUE_SHARE * overdue > in_flight)
    period_overdue_ = true;
  if (2 * in_flight < size_ || period_overdue_)
    return false;
  period_in_use_ = true;
  return true;
}

void lookup_window::clock_passed(int in_flight, int64_t now_ms, int overdue) {
  if (fixed_ || !by_the_clock_ || now_ms < 0)
    return;
  if (period_start_ms_ > OS_LONG_AGO_MS)  // (the period under way, which may end now)
    note_use(in_flight, overdue);
  next_period(now_ms);
  note_use(in_flight, overdue);
}

int64_t lookup_window::period_left_ms(int64_t now_ms) const {
  if (fixed_ || !by_the_clock_)
    return -1;
  int64_t left = period_start_ms_ + GROWTH_PERIOD_MS - now_ms;
  return left > 0 ? left : 0;
}

void lookup_window::lost() {
  shrink(AFTER_LOSS);
}

void lookup_window::dropped(int count, int64_t sent_ms, int64_t now_ms) {
  if (fixed_ || sent_ms < shrunk_ms_)
    return;
  epoch_dropped_ += count;
  if (epoch_dropped_ < 2 || epoch_dropped_ * 8 < size_)
    return;
  since_shrink_ = shrunk_at_;  // narrows now, whatever the count of answers says
  shrink(AFTER_LOSS);
  shrunk_ms_ = now_ms;
}

void lookup_window::late(int count, int64_t sent_ms, int64_t now_ms) {
  if (fixed_)
    return;
  next_period(now_ms);
  period_late_ += count;
  if (sent_ms < shrunk_ms_)
    return;
  late_since_shrink_ += count;
  // A burst of late queries where the resends show the server dropping:
  // it drops nearly all past what it takes, and the lookups it does take
  // keep it full, so that few resends get through to show each drop; it
  // halves at once, as TCP does at a time-out. (A dead zone's lookups go
  // late in bursts too, but their resends show no drops.)
  if (8 * late_since_shrink_ >= size_ && 8 * period_late_ >= size_ && drops_shown()) {
    since_shrink_ = shrunk_at_;
    shrink(AFTER_LOSS);
    shrunk_ms_ = now_ms;
  }
}

void lookup_window::resends_settled(int dropped, int not_dropped) {
  for (int i = 0; i < dropped; ++i)
    drop_evidence_ += (1 - drop_evidence_) * EVIDENCE_WEIGHT;
  for (int i = 0; i < not_dropped; ++i)
    drop_evidence_ -= drop_evidence_ * EVIDENCE_WEIGHT;
}

void lookup_window::refused() {
  ++since_shrink_;
  ++epoch_failures_;
  if (epoch_failures_ >= 2 && epoch_failures_ * 8 >= size_) {
    shrink(AFTER_REFUSALS);
    return;
  }
  if (++epoch_answers_ >= size_)
    epoch_answers_ = epoch_failures_ = 0;
}
