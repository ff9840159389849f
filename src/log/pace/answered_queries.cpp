#include "log/pace/answered_queries.h"

#include <cstddef>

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
