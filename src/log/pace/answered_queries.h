// The pacer's counts of answers over rings of the latest keys: by the
// sequence numbers of the queries answered, so that it can count the
// answers to queries sent after a given one (what the server held of ours
// when that one came is then the answers to those sent before it), and by
// the time each answer arrived. Each step costs log2 of the ring.
#ifndef REVNAME_LOG_PACE_ANSWERED_QUERIES_H_
#define REVNAME_LOG_PACE_ANSWERED_QUERIES_H_

#include <cstdint>
#include <vector>

// Counts kept in a ring of `span` slots (a power of two) keyed by a number
// that only grows (a sequence number, a millisecond), with the sum over a
// run of keys: a Fenwick tree.
class ring_counts {
 public:
  explicit ring_counts(uint64_t span);

  // The count in key's slot; `delta` added to it.
  int at(uint64_t key) const;
  void add(uint64_t key, int delta);

  // The counts of the keys first to last (last - first below the span).
  int64_t sum(uint64_t first, uint64_t last) const;

 private:
  int64_t prefix(uint64_t slot) const;  // slots [0, slot]

  uint64_t span_;
  std::vector<int> tree_, counts_;
};

class answered_queries {
 public:
  // Remembers the latest `span` sequence numbers (a power of two).
  explicit answered_queries(uint64_t span);

  // Sequence number `sequence` was given to a new query: the one `span`
  // before it is forgotten. Numbers are given in order, from 1.
  void sent(uint64_t sequence);
  // The query of `sequence` was answered (counted once).
  void answered(uint64_t sequence);

  // The answers so far to queries sent after `sequence`, up to `latest`
  // (the latest number given); -1 when `sequence` is forgotten.
  int64_t answered_after(uint64_t sequence, uint64_t latest) const;

 private:
  uint64_t span_;
  ring_counts answered_;
};

// Counts of the latest milliseconds by the time of each (answers by
// their arrival, so that the pacer can count those that arrived at or
// after a query was sent, however late a thread read them; the outcomes
// of queries by their time).
class counts_by_ms {
 public:
  // Remembers the latest `span_ms` milliseconds (a power of two).
  explicit counts_by_ms(int64_t span_ms);

  // `delta` added at at_ms (ignored when more than span_ms before the
  // latest); a later at_ms forgets the milliseconds a span before it.
  void add(int64_t at_ms, int delta);

  // The counts at since_ms or later; -1 when since_ms is forgotten.
  int64_t since(int64_t since_ms) const;
  // The counts of from_ms to to_ms (0 for what is forgotten).
  int64_t between(int64_t from_ms, int64_t to_ms) const;

 private:
  int64_t span_;
  int64_t latest_ms_;
  ring_counts counts_;
};

#endif  // REVNAME_LOG_PACE_ANSWERED_QUERIES_H_
