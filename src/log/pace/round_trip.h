// One estimate of how long answers take, as RFC 6298 keeps it for a TCP
// connection: the smoothed round trip, its mean deviation and the least
// seen, and the retransmission time-out they give. A small value type, one
// a zone and one for the server's first answers of zones.
#ifndef REVNAME_LOG_PACE_ROUND_TRIP_H_
#define REVNAME_LOG_PACE_ROUND_TRIP_H_

#include <cstdint>

class round_trip {
 public:
  // Adds a measured round trip in milliseconds (0 or more).
  void add(int64_t sample_ms);

  // Whether any round trip was added.
  bool known() const {
    return samples_ > 0;
  }

  // The round trips added so far.
  int samples() const {
    return samples_;
  }

  // The smoothed round trip and the least one added (0 before any).
  int64_t smoothed_ms() const {
    return static_cast<int64_t>(smoothed_ms_);
  }
  int64_t least_ms() const {
    return least_ms_;
  }

  // SRTT + 4 RTTVAR, at least `floor_ms`; `unknown_ms` before any sample.
  int64_t timeout_ms(int64_t floor_ms, int64_t unknown_ms) const;

 private:
  double smoothed_ms_ = 0, deviation_ms_ = 0;
  int64_t least_ms_ = 0;
  int samples_ = 0;
};

#endif  // REVNAME_LOG_PACE_ROUND_TRIP_H_
