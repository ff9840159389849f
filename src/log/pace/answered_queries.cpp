#include "log/pace/answered_queries.h"

#include <cstddef>
#include <cstdint>

answered_queries::answered_queries(uint64_t span)
    : span_(span), tree_(static_cast<size_t>(span) + 1), answered_(static_cast<size_t>(span)) {}

void answered_queries::add(uint64_t sequence, int delta) {
  for (uint64_t i = sequence % span_ + 1; i <= span_; i += i & (~i + 1))
    tree_[static_cast<size_t>(i)] += delta;
}

int64_t answered_queries::prefix(uint64_t slot) const {
  int64_t sum = 0;
  for (uint64_t i = slot + 1; i > 0; i -= i & (~i + 1))
    sum += tree_[static_cast<size_t>(i)];
  return sum;
}

void answered_queries::sent(uint64_t sequence) {
  size_t slot = static_cast<size_t>(sequence % span_);
  if (answered_[slot]) {
    answered_[slot] = 0;
    add(sequence, -1);
  }
}

void answered_queries::answered(uint64_t sequence) {
  size_t slot = static_cast<size_t>(sequence % span_);
  if (answered_[slot])
    return;
  answered_[slot] = 1;
  add(sequence, 1);
}

int64_t answered_queries::answered_after(uint64_t sequence, uint64_t latest) const {
  if (latest <= sequence)
    return 0;
  if (latest - sequence >= span_)
    return -1;
  uint64_t first = (sequence + 1) % span_, last = latest % span_;
  if (first <= last)
    return prefix(last) - (first > 0 ? prefix(first - 1) : 0);
  return prefix(span_ - 1) - prefix(first - 1) + prefix(last);
}

answer_arrivals::answer_arrivals(int64_t span_ms)
    : span_(span_ms),
      latest_ms_(INT64_MIN / 2),
      tree_(static_cast<size_t>(span_ms) + 1),
      count_(static_cast<size_t>(span_ms)) {}

void answer_arrivals::add(int64_t ms, int delta) {
  size_t slot = static_cast<size_t>(static_cast<uint64_t>(ms) % static_cast<uint64_t>(span_));
  count_[slot] += delta;
  for (uint64_t i = slot + 1; i <= static_cast<uint64_t>(span_); i += i & (~i + 1))
    tree_[static_cast<size_t>(i)] += delta;
}

int64_t answer_arrivals::prefix(uint64_t slot) const {
  int64_t sum = 0;
  for (uint64_t i = slot + 1; i > 0; i -= i & (~i + 1))
    sum += tree_[static_cast<size_t>(i)];
  return sum;
}

void answer_arrivals::arrived(int64_t arrived_ms) {
  if (arrived_ms > latest_ms_) {
    // (the slots of the milliseconds passed since are forgotten)
    int64_t from = arrived_ms - latest_ms_ > span_ ? arrived_ms - span_ : latest_ms_;
    for (int64_t ms = from + 1; ms <= arrived_ms; ++ms) {
      size_t slot = static_cast<size_t>(static_cast<uint64_t>(ms) % static_cast<uint64_t>(span_));
      if (count_[slot] != 0)
        add(ms, -count_[slot]);
    }
    latest_ms_ = arrived_ms;
  } else if (latest_ms_ - arrived_ms >= span_) {
    return;
  }
  add(arrived_ms, 1);
}

int64_t answer_arrivals::since(int64_t since_ms) const {
  if (since_ms > latest_ms_)
    return 0;
  if (latest_ms_ - since_ms >= span_)
    return -1;
  uint64_t span = static_cast<uint64_t>(span_);
  uint64_t first = static_cast<uint64_t>(since_ms) % span,
           last = static_cast<uint64_t>(latest_ms_) % span;
  if (first <= last)
    return prefix(last) - (first > 0 ? prefix(first - 1) : 0);
  return prefix(span - 1) - prefix(first - 1) + prefix(last);
}
