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

#endif  // REVNAME_LOG_PACE_ANSWERED_QUERIES_H_
