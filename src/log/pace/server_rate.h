// The rate the server answers us at, once it drops most of what we send
// (doc/PACING.md, "The server's rate"): from then on every query, new or
// sent again, spends a token of a bucket filled at a rate that follows
// the server's answers, as TCP's window follows its acknowledgments.
#ifndef REVNAME_LOG_PACE_SERVER_RATE_H_
#define REVNAME_LOG_PACE_SERVER_RATE_H_

#include <cstdint>
#include <vector>

#include "log/pace/answered_queries.h"
#include "log/pace/pacer_constants.h"
#include "os/clock.h"

// The answers of this long are the server's rate: a limiter that counts
// a client's queries by whole seconds (unbound's over this second and the
// one before) is seen whole over two, at any phase of its seconds.
const int64_t RATE_HORIZON_MS = 2000;

class server_rate {
 public:
  server_rate();

  // Whether a rate was found: until then, queries are not paced by it.
  bool found() const {
    return per_ms_ > 0;
  }

  // Query `sequence` was sent at now_ms, counted or not (a lookup's first
  // query, in a zone that answers: a silent zone's queries, and a silent
  // name's sent again, go unanswered at any rate), when `answers` were
  // read so far.
  void sent(uint64_t sequence, bool counted, uint64_t answers, int64_t now_ms);
  // Whether query `sequence` is counted; the answers read when it was
  // sent, and when it was (what the server held of ours when it came is
  // counted from them).
  bool counted(uint64_t sequence) const {
    return state_[sequence % ANSWERS_REMEMBERED] != 0;
  }
  uint64_t answers_then(uint64_t sequence) const {
    return answers_then_[sequence % ANSWERS_REMEMBERED];
  }
  int64_t sent_ms(uint64_t sequence) const {
    return sent_ms_[sequence % ANSWERS_REMEMBERED];
  }
  // At now_ms counted query `sequence` was answered or refused (the server
  // took it), or went late, the server holding `held` of ours when it came.
  void answered(uint64_t sequence, int64_t held, int64_t now_ms);
  void late(uint64_t sequence, int64_t held, int64_t now_ms);
  // Looks at the outcomes of counted queries over a time-out of the
  // server's answers (`timeout_ms`) that ended a scheduling period before
  // now_ms (a late query answered within it was slow, or read late: not
  // late after all). Where more than half of 16 or more went late, the
  // server answered less than half of what it answered the time-out
  // before, and it held of ours, when the late ones came, less than half
  // of the most it held when answered ones came over the latest horizon,
  // the rate falls to what it answered, and will climb back to the answers
  // of the latest horizon (counted from `arrivals`, the answers by the
  // time each arrived) by doubling each round.
  void look(int64_t now_ms, int64_t timeout_ms, const counts_by_ms& arrivals);
  // A round ended: the rate doubles toward the one to climb to.
  void round_ended();
  // Whether the rate has climbed back and the server answered as many of a
  // time-out's outcomes since it fell as went late, or no rate was found.
  bool climbed() const {
    return per_ms_ >= climb_to_ms_ && (taken_since_fall_ || !found());
  }

  // Whether a query may go at now_ms (always while none was found).
  bool allows(int64_t now_ms);
  // A query took a token (below none: the next ones wait for the debt);
  // one taken and not used goes back.
  void spend();
  void give_back();
  // Milliseconds from now_ms until a query may go: 0 when one may now, or
  // no rate was found.
  int64_t wait_ms(int64_t now_ms);

  // Queries a second now (0: none found).
  double per_second() const {
    return 1000 * per_ms_;
  }

 private:
  void refill(int64_t now_ms);

  // The answers and the lates of counted queries by the time of each (a
  // late one answered after all is taken out); by sequence number, each
  // query's state, and when it went late.
  counts_by_ms answers_, lates_;
  std::vector<unsigned char> state_;
  std::vector<int64_t> late_ms_;
  // By sequence number: the answers when it was sent, when, and what the
  // server held when a late one came; the sum of that over the lates by
  // time; the most the server held when an answered one came, this
  // horizon and the one before.
  std::vector<uint64_t> answers_then_;
  std::vector<int64_t> sent_ms_;
  std::vector<int> late_held_;
  counts_by_ms late_holds_;
  int64_t most_held_ = 0, most_held_before_ = 0, held_horizon_ = 0;
  double per_ms_ = 0, climb_to_ms_ = 0;
  int64_t fell_ms_ = OS_LONG_AGO_MS;
  bool taken_since_fall_ = false;
  double tokens_ = 0;
  int64_t filled_ms_ = 0;
};

#endif  // REVNAME_LOG_PACE_SERVER_RATE_H_
