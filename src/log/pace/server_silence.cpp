/*
 * Tells a server quiet for a moment from one that is down, by a refusal or by a first silence that
 * outlasts a try.
 */
#include "log/pace/server_silence.h"

void server_silence::replied(int64_t now_ms, int out) {
  ever_replied_ = true;
  quiet_since_ms_ = out > 0 ? now_ms : -1;
  host_refused_ = false;
}

void server_silence::none_out(int64_t now_ms, int64_t try_ms) {
  // down() reads the mark cleared here, so it is asked first: a server that is down keeps its
  // mark.
  if (quiet_since_ms_ >= 0 && !host_refused_ && !down(now_ms, try_ms))
    quiet_since_ms_ = -1;
}

void server_silence::host_refused(int64_t now_ms) {
  host_refused_ = true;
  query_sent(now_ms);
  down_seen_ = true;
}

bool server_silence::down(int64_t now_ms, int64_t try_ms) const {
  if (host_refused_)
    return true;
  return !ever_replied_ && quiet_since_ms_ >= 0 && now_ms - quiet_since_ms_ >= try_ms;
}

bool server_silence::first_to_say() {
  bool first = down_seen_ && !down_said_;
  down_said_ = down_said_ || first;
  return first;
}
