#include "log/pace/server_rate.h"

#include <algorithm>
#include <cmath>

#include "log/pace/load_epoch.h"
#include "log/pace/pacer_constants.h"

namespace {

// Milliseconds of outcomes remembered: more than two time-outs.
const int64_t OUTCOMES_REMEMBERED_MS = 8192;

// A query's state: not counted, counted and waiting, counted and late.
const unsigned char UNCOUNTED = 0, WAITING = 1, LATE = 2;

// The least rate: the least window a second.
const double LEAST_PER_MS = LEAST_WINDOW / 1000;

}  // namespace

server_rate::server_rate()
    : answers_(OUTCOMES_REMEMBERED_MS),
      lates_(OUTCOMES_REMEMBERED_MS),
      state_(ANSWERS_REMEMBERED),
      late_ms_(ANSWERS_REMEMBERED),
      answers_then_(ANSWERS_REMEMBERED),
      sent_ms_(ANSWERS_REMEMBERED),
      late_held_(ANSWERS_REMEMBERED),
      late_holds_(OUTCOMES_REMEMBERED_MS) {}

void server_rate::sent(uint64_t sequence, bool counted, uint64_t answers, int64_t now_ms) {
  size_t at = static_cast<size_t>(sequence % ANSWERS_REMEMBERED);
  state_[at] = counted ? WAITING : UNCOUNTED;
  answers_then_[at] = answers;
  sent_ms_[at] = now_ms;
}

void server_rate::answered(uint64_t sequence, int64_t held, int64_t now_ms) {
  size_t at = static_cast<size_t>(sequence % ANSWERS_REMEMBERED);
  unsigned char& state = state_[at];
  if (state == LATE) {
    lates_.add(late_ms_[at], -1);
    late_holds_.add(late_ms_[at], -late_held_[at]);
  }
  if (state != UNCOUNTED) {
    answers_.add(now_ms, 1);
    if (now_ms / RATE_HORIZON_MS != held_horizon_) {
      most_held_before_ = now_ms / RATE_HORIZON_MS == held_horizon_ + 1 ? most_held_ : 0;
      most_held_ = 0, held_horizon_ = now_ms / RATE_HORIZON_MS;
    }
    most_held_ = std::max(most_held_, held);
  }
  state = UNCOUNTED;
}

void server_rate::late(uint64_t sequence, int64_t held, int64_t now_ms) {
  size_t at = static_cast<size_t>(sequence % ANSWERS_REMEMBERED);
  unsigned char& state = state_[at];
  if (state != WAITING)
    return;
  state = LATE;
  late_ms_[at] = now_ms;
  late_held_[at] = static_cast<int>(std::max<int64_t>(0, held));
  lates_.add(now_ms, 1);
  late_holds_.add(now_ms, late_held_[at]);
}

// A window past a server's limit of queries at once is at most twice the
// limit (slow start doubles it in the time a drop takes to show): such a
// server answers half of what is sent at least, over any round. More than
// half late is a server past a rate, dropping all for a while (TCP's
// time-out): what it answers now is the rate, and what it answered over
// the horizon the rate to climb back to.
void server_rate::look(int64_t now_ms, int64_t timeout_ms, const counts_by_ms& arrivals) {
  if (now_ms - fell_ms_ < timeout_ms)
    return;
  int64_t to = now_ms - LEAST_RTO_MS, from = to - timeout_ms;
  int64_t taken = answers_.between(from, to), lates = lates_.between(from, to);
  if (lates <= taken) {
    taken_since_fall_ = taken_since_fall_ || (from > fell_ms_ && taken > 0);
    return;
  }
  // (over 16 outcomes at least, the server answering less than half of
  // what it answered the time-out before: a server past a limit of
  // queries at once answers as many as before, and a few lookups left,
  // silent names among them, are no sign)
  int64_t before = answers_.between(from - timeout_ms, from - 1);
  if (taken + lates < LEAST_SIGNS * LOAD_SHARE || 2 * taken >= before)
    return;
  // (and it dropped them holding less than half of what it held of ours
  // when it answered, the most over the latest horizon: a server past a
  // limit of queries at once drops only once full, one past a rate at any
  // hold)
  int64_t most = std::max(most_held_, most_held_before_);
  if (2 * late_holds_.between(from, to) >= most * lates)
    return;
  fell_ms_ = now_ms;
  taken_since_fall_ = false;
  int64_t answers = arrivals.since(now_ms - RATE_HORIZON_MS);
  climb_to_ms_ = std::max(LEAST_PER_MS, static_cast<double>(answers) / RATE_HORIZON_MS);
  double answered = static_cast<double>(taken) / static_cast<double>(timeout_ms);
  per_ms_ = std::max(LEAST_PER_MS, std::min(climb_to_ms_, answered));
  filled_ms_ = now_ms;
  tokens_ = std::min(tokens_, 1.0);
}

void server_rate::round_ended() {
  if (found() && per_ms_ < climb_to_ms_)
    per_ms_ = std::min(climb_to_ms_, 2 * per_ms_);
}

// Tokens saved up at most: a scheduling period's worth (LEAST_RTO), one at
// least, so that a thread that waited for a processor sends what came due
// meanwhile but no burst past what the server takes in that time.
void server_rate::refill(int64_t now_ms) {
  if (now_ms <= filled_ms_)
    return;
  double elapsed = static_cast<double>(now_ms - filled_ms_);
  tokens_ += elapsed * per_ms_;
  // (climbed back, it grows by an eighth over each horizon: a sign of
  // load is an eighth of what is sent, so a rate past the server's shows
  // within a horizon by an eighth at most)
  if (per_ms_ >= climb_to_ms_)
    per_ms_ *= 1 + elapsed / (LOAD_SHARE * RATE_HORIZON_MS);
  tokens_ = std::min(tokens_, std::max(1.0, per_ms_ * LEAST_RTO_MS));
  filled_ms_ = now_ms;
}

bool server_rate::allows(int64_t now_ms) {
  if (!found())
    return true;
  refill(now_ms);
  return tokens_ >= 1;
}

void server_rate::spend() {
  if (found())
    tokens_ -= 1;
}

void server_rate::give_back() {
  if (found())
    tokens_ += 1;
}

int64_t server_rate::wait_ms(int64_t now_ms) {
  if (allows(now_ms))
    return 0;
  // (rounded up: waking before the token is due would only wait again)
  return static_cast<int64_t>(std::ceil((1 - tokens_) / per_ms_ - 1e-9));
}
