/*
 * Counts events in a ring indexed by key modulo span, with a Fenwick tree over the slots so that a
 * run of keys sums in logarithmic time. A slot is shared by keys a span apart, so both users of
 * the ring zero it before a newer key takes it over: sent() for sequence numbers, add() for
 * milliseconds.
 */
#include "log/pace/answered_queries.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "os/clock.h"

ring_counts::ring_counts(uint64_t span)
    : span_(span), tree_(static_cast<size_t>(span) + 1), counts_(static_cast<size_t>(span)) {}

int ring_counts::at(uint64_t key) const {
  return counts_[static_cast<size_t>(key % span_)];
}

void ring_counts::add(uint64_t key, int delta) {
  counts_[static_cast<size_t>(key % span_)] += delta;
  // Tree nodes count from 1, and adding the lowest set bit climbs to each node covering the slot:
  // with span 8, slot 4 updates nodes 5, 6 and 8.
  for (uint64_t i = key % span_ + 1; i <= span_; i += i & (~i + 1))
    tree_[static_cast<size_t>(i)] += delta;
}

int64_t ring_counts::prefix(uint64_t slot) const {
  int64_t sum = 0;
  for (uint64_t i = slot + 1; i > 0; i -= i & (~i + 1))
    sum += tree_[static_cast<size_t>(i)];
  return sum;
}

int64_t ring_counts::sum(uint64_t first, uint64_t last) const {
  uint64_t from = first % span_, to = last % span_;
  if (from <= to)
    return prefix(to) - (from > 0 ? prefix(from - 1) : 0);
  // The run wraps: with span 8, keys 6 to 9 are slots 6, 7, 0 and 1. Here from exceeds to, so from
  // - 1 can't underflow.
  return prefix(span_ - 1) - prefix(from - 1) + prefix(to);
}

answered_queries::answered_queries(uint64_t span) : span_(span), answered_(span) {}

void answered_queries::sent(uint64_t sequence) {
  if (answered_.at(sequence))
    answered_.add(sequence, -answered_.at(sequence));
}

void answered_queries::answered(uint64_t sequence) {
  if (!answered_.at(sequence))
    answered_.add(sequence, 1);
}

int64_t answered_queries::answered_after(uint64_t sequence, uint64_t latest) const {
  if (latest <= sequence)
    return 0;
  if (latest - sequence >= span_)
    return -1;
  return answered_.sum(sequence + 1, latest);
}

counts_by_ms::counts_by_ms(int64_t span_ms)
    : span_(span_ms), latest_ms_(OS_LONG_AGO_MS), counts_(static_cast<uint64_t>(span_ms)) {}

void counts_by_ms::add(int64_t at_ms, int delta) {
  if (at_ms > latest_ms_) {
    // (the slots of the milliseconds passed since are forgotten)
    int64_t from = at_ms - latest_ms_ > span_ ? at_ms - span_ : latest_ms_;
    // After a long gap this clears each slot once, not each millisecond passed.
    for (int64_t ms = from + 1; ms <= at_ms; ++ms) {
      uint64_t key = static_cast<uint64_t>(ms);
      if (counts_.at(key) != 0)
        counts_.add(key, -counts_.at(key));
    }
    latest_ms_ = at_ms;
  } else if (latest_ms_ - at_ms >= span_) {
    return;
  }
  counts_.add(static_cast<uint64_t>(at_ms), delta);
}

int64_t counts_by_ms::since(int64_t since_ms) const {
  if (since_ms > latest_ms_)
    return 0;
  if (latest_ms_ - since_ms >= span_)
    return -1;
  return counts_.sum(static_cast<uint64_t>(since_ms), static_cast<uint64_t>(latest_ms_));
}

int64_t counts_by_ms::between(int64_t from_ms, int64_t to_ms) const {
  // Both sums reach to the latest millisecond, so their difference leaves the range.
  int64_t from = since(from_ms), after = since(to_ms + 1);
  return from < 0 ? 0 : from - std::max<int64_t>(0, after);
}
