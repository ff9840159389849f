// At most so many queries a second, for a server whose limit is known
// (public resolvers take 1,000-1,500 a second from a client and drop the
// rest). A token bucket: a query spends a token, tokens come at the rate,
// and at most a twentieth of a second's worth are saved up, so that a
// server that counts a client's queries by the second sees no more than
// the rate. Queries may be spent past the tokens there are (the forward
// checks of names just answered, queries the engine sent again): the
// lookups after them wait until the debt is paid.
#ifndef REVNAME_LOG_PACE_QUERY_RATE_H_
#define REVNAME_LOG_PACE_QUERY_RATE_H_

#include <cstdint>

class query_rate {
 public:
  // No bound until limit is called.
  query_rate() = default;

  // At most per_second queries a second from now_ms on (0: no bound).
  void limit(long per_second, int64_t now_ms);

  // Whether there is a bound at all.
  bool limited() const {
    return per_ms_ > 0;
  }

  // Whether a query may be sent at now_ms.
  bool allows(int64_t now_ms);

  // Counts queries sent.
  void spend(uint64_t queries) {
    tokens_ -= static_cast<double>(queries);
  }

  // Milliseconds from now_ms until a query may be sent: 0 when it may now.
  int64_t wait_ms(int64_t now_ms);

 private:
  void refill(int64_t now_ms);

  double per_ms_ = 0;
  double tokens_ = 0, most_tokens_ = 0;
  int64_t last_ms_ = 0;
};

#endif  // REVNAME_LOG_PACE_QUERY_RATE_H_
