// Whether the server answers at all (doc/PACING.md, "When the server is
// down"): since when it has been quiet with queries out, whether it ever
// replied, whether its host refused a query (nothing listens there).
#ifndef REVNAME_LOG_PACE_SERVER_SILENCE_H_
#define REVNAME_LOG_PACE_SERVER_SILENCE_H_

#include <cstdint>

class server_silence {
 public:
  // A query went out at now_ms: quiet from then, if it was not already.
  void query_sent(int64_t now_ms) {
    if (quiet_since_ms_ < 0)
      quiet_since_ms_ = now_ms;
  }
  // A reply came at now_ms, with `out` queries still out.
  void replied(int64_t now_ms, int out);
  // The last query out ended at now_ms, its wait over or answered: quiet
  // no longer, unless the server is down.
  void none_out(int64_t now_ms, int64_t try_ms);
  // The server's host refused a query at now_ms.
  void host_refused(int64_t now_ms);

  // Down at now_ms, for a first try of try_ms: its host refused our
  // queries, or it has never replied to anything in a try while queries
  // were out. (A server that stops answering later leaves each lookup to
  // its own time-out: silence then is as like a run of dead zones.)
  bool down(int64_t now_ms, int64_t try_ms) const;
  bool host_refusing() const {
    return host_refused_;
  }
  // Notes that it was taken for down; whether it ever was.
  void seen_down() {
    down_seen_ = true;
  }
  bool ever_down() const {
    return down_seen_;
  }
  // True for the first caller once it was down: said once a run.
  bool first_to_say();

 private:
  int64_t quiet_since_ms_ = -1;  // -1: not quiet
  bool ever_replied_ = false, host_refused_ = false;
  bool down_seen_ = false, down_said_ = false;
};

#endif  // REVNAME_LOG_PACE_SERVER_SILENCE_H_
