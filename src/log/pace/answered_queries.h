// Which of the latest queries sent were answered, by sequence number, so
// that the pacer can count the answers to queries sent after a given one
// (what the server held of ours when that one came is then the answers to
// those sent before it). A Fenwick tree over a ring of the latest
// sequence numbers: each step costs log2 of the ring.
#ifndef REVNAME_LOG_PACE_ANSWERED_QUERIES_H_
#define REVNAME_LOG_PACE_ANSWERED_QUERIES_H_

#include <cstdint>
#include <vector>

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
  void add(uint64_t sequence, int delta);
  int64_t prefix(uint64_t slot) const;  // answers in slots [0, slot]

  uint64_t span_;
  std::vector<int> tree_;
  std::vector<unsigned char> answered_;
};

// The answers of the latest milliseconds by the time each arrived, so
// that the pacer can count those that arrived at or after a query was
// sent, however late a thread read them. A Fenwick tree over a ring of
// milliseconds.
class answer_arrivals {
 public:
  // Remembers the latest `span_ms` milliseconds (a power of two).
  explicit answer_arrivals(int64_t span_ms);

  // An answer arrived at arrived_ms (at most span_ms before the latest).
  void arrived(int64_t arrived_ms);

  // The answers that arrived at since_ms or later; -1 when since_ms is
  // forgotten.
  int64_t since(int64_t since_ms) const;

 private:
  void add(int64_t ms, int delta);
  int64_t prefix(uint64_t slot) const;  // answers in slots [0, slot]

  int64_t span_;
  int64_t latest_ms_;
  std::vector<int> tree_;
  std::vector<int> count_;
};

#endif  // REVNAME_LOG_PACE_ANSWERED_QUERIES_H_
