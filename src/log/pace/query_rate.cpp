#include "log/pace/query_rate.h"

#include <cmath>

void query_rate::limit(long per_second, int64_t now_ms) {
  per_ms_ = per_second > 0 ? static_cast<double>(per_second) / 1000 : 0;
  long burst = per_second / 20;  // whole queries
  most_tokens_ = burst > 1 ? static_cast<double>(burst) : 1;
  tokens_ = most_tokens_;
  last_ms_ = now_ms;
}

void query_rate::refill(int64_t now_ms) {
  if (now_ms <= last_ms_)
    return;
  tokens_ += static_cast<double>(now_ms - last_ms_) * per_ms_;
  if (tokens_ > most_tokens_)
    tokens_ = most_tokens_;
  last_ms_ = now_ms;
}

bool query_rate::allows(int64_t now_ms) {
  if (per_ms_ <= 0)
    return true;
  refill(now_ms);
  return tokens_ >= 1;
}

int64_t query_rate::wait_ms(int64_t now_ms) {
  if (allows(now_ms))
    return 0;
  // Rounded up (but for the error of the division): waking before the
  // token is due would only wait again.
  return static_cast<int64_t>(std::ceil((1 - tokens_) / per_ms_ - 1e-9));
}
