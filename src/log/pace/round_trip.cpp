#include "log/pace/round_trip.h"

namespace {

// RFC 6298 (2.3): the gains of the smoothed round trip and of its mean
// deviation, and the deviations the time-out allows.
const double SMOOTHING_GAIN = 1.0 / 8;
const double DEVIATION_GAIN = 1.0 / 4;
const double DEVIATIONS_ALLOWED = 4;

}  // namespace

void round_trip::add(int64_t sample_ms) {
  if (sample_ms < 0)
    sample_ms = 0;
  double sample = static_cast<double>(sample_ms);
  if (samples_ == 0) {
    // RFC 6298 (2.2): the first sample, and half of it as its deviation.
    smoothed_ms_ = sample;
    deviation_ms_ = sample / 2;
    least_ms_ = sample_ms;
  } else {
    double error = sample - smoothed_ms_;
    deviation_ms_ += ((error < 0 ? -error : error) - deviation_ms_) * DEVIATION_GAIN;
    smoothed_ms_ += error * SMOOTHING_GAIN;
    if (sample_ms < least_ms_)
      least_ms_ = sample_ms;
  }
  if (samples_ < 1 << 30)
    ++samples_;
}

int64_t round_trip::timeout_ms(int64_t floor_ms, int64_t unknown_ms) const {
  if (samples_ == 0)
    return unknown_ms;
  int64_t timeout = static_cast<int64_t>(smoothed_ms_ + DEVIATIONS_ALLOWED * deviation_ms_) + 1;
  return timeout < floor_ms ? floor_ms : timeout;
}
