// How many lookups may be in flight, found at run time: the servers users
// have take a bounded number of queries at once (dnsmasq forwards 150,
// unbound drops past about a thousand a thread) and say so by dropping
// queries or answering REFUSED. The window follows them as
// congestion control does: it starts modestly, triples each round trip of
// answers while none is lost (slow start), then grows by one a round trip,
// and halves at once when a query goes unanswered, at most once a window of
// answers; a burst of refusals narrows it by a quarter (a refusal
// comes at once, from a server at its limit, where a loss is found late:
// through dnsmasq, which refuses past 150 at once, halving left the window
// well below what it takes). It never exceeds its bound.
// It grows only while it is in use (a run of sparse lookups says nothing
// of what the server takes at once), and once narrowed it narrows again
// only after a window's worth of answers: a server that answers nothing is
// down, not loaded, and a narrower window would only make the lines wait
// out more of its time-outs.
#ifndef REVNAME_LOG_PACE_LOOKUP_WINDOW_H_
#define REVNAME_LOG_PACE_LOOKUP_WINDOW_H_

#include <cstdint>

class lookup_window {
 public:
  // A window of at most `bound` lookups; a fixed one stays at its bound.
  lookup_window(int bound, bool fixed);

  // Lookups that may be in flight now: from 1 to the bound.
  int size() const {
    return static_cast<int>(size_);
  }

  // An answer came (a name, or a definite none), while in_flight lookups
  // (its own among them) were out, at now_ms (the clock's milliseconds;
  // negative: no clock, and no bound on its growth in time).
  void answered(int in_flight, int64_t now_ms = -1);

  // A lookup ended unanswered (the resolver's time-out).
  void lost();

  // `count` queries went unanswered past their resend wait, the newest
  // sent at sent_ms (the clock's milliseconds), found at now_ms. A loaded
  // server drops queries in a burst, where a link's random loss or a
  // zone's slow answers make one late now and then: the window halves when
  // an eighth of a window of answers or more were late (two at least),
  // once for the queries out then (those sent before it last narrowed say
  // nothing of its new size, as in TCP's recovery), and only while the
  // queries sent again show that the server drops them (see
  // resends_settled): a dead zone's or a far zone's late queries are no
  // sign of load.
  void late_queries(int count, int64_t sent_ms, int64_t now_ms);

  // What the queries sent again showed: `dropped` were answered in place
  // of the query before them (the server dropped it), `not_dropped` were
  // needless (the first query's answer came) or their lookups got no
  // answer at all (a dead zone's). When most of the queries whose lateness
  // last narrowed the window prove needless, the narrowing is undone (as
  // TCP's spurious-timeout detection does).
  void resends_settled(int dropped, int not_dropped);

  // The server refused a lookup (REFUSED, or a failure not told apart from
  // it): the window narrows by a quarter when refusals come in a burst, an
  // eighth of a window of answers or more.
  void refused();

  // Whether the queries sent again lately show the server dropping queries.
  bool drops_shown() const {
    return drop_evidence_ >= EVIDENCE_SHOWN;
  }

  // The smallest and largest sizes it had.
  int smallest() const {
    return smallest_;
  }
  int largest() const {
    return largest_;
  }

 private:
  // Narrows to factor times the size, once a window of answers.
  void shrink(double factor);
  void note_size();

  double size_;
  double threshold_;  // slow start below it
  double bound_;
  bool fixed_;
  // Answers and server failures in the current window's worth of answers,
  // and answers and failures since the last halving (one halving a window
  // of them).
  int epoch_answers_ = 0, epoch_failures_ = 0, epoch_late_ = 0;
  // How much the resends lately say that the server drops queries, from 0
  // to 1 (a moving average over their outcomes), and what the last
  // narrowing on late queries may undo.
  double drop_evidence_ = 0;
  static constexpr double EVIDENCE_SHOWN = 0.5;
  double size_before_late_ = 0;  // 0: nothing to undo
  int late_that_narrowed_ = 0, needless_since_ = 0;
  int since_shrink_ = 0;
  int shrunk_at_ = 0;
  int64_t shrunk_ms_ = INT64_MIN;  // when a lost query last narrowed it
  // Its growth in time: at most twice its size at the start of a period.
  int64_t period_start_ms_ = INT64_MIN / 2;
  double period_base_ = 0;
  int smallest_, largest_;
};

#endif  // REVNAME_LOG_PACE_LOOKUP_WINDOW_H_
