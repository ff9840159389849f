// How many lookups may be in flight, found at run time: the servers users
// have take a bounded number of queries at once (dnsmasq forwards 150,
// unbound drops past about a thousand a thread) and say so by dropping
// queries or answering REFUSED. The window follows them as congestion
// control does: it starts modestly, grows fast while none is lost (slow
// start), then by one a round trip; it halves when queries are shown
// dropped in a burst, at most once for the queries out then; a burst of
// refusals narrows it by a quarter (a refusal comes at once, from a server
// at its limit: through dnsmasq, which refuses past 150 at once, halving
// left the window well below what it takes). It never exceeds its bound.
//
// Answers from the internet do not come at one pace: a cache answers in a
// millisecond, a far zone in seconds, a dead zone never. So only what the
// server shows of its load narrows the window: a query dropped (a resend
// of it was answered in place of it), a refusal, or (over an engine that
// tells no late query apart) a lookup lost. A late query alone is a name's
// delay, its zone's silence or a packet lost on the way, and narrows
// nothing; a burst of them ends slow start, and narrows it only where the
// resends show the server dropping (see late).
//
// It grows only while it is in use (a run of sparse lookups says nothing
// of what the server takes at once), and once narrowed it narrows again
// only after a window's worth of answers: a server that answers nothing is
// down, not loaded, and a narrower window would only make the lines wait
// out more of its time-outs.
#ifndef REVNAME_LOG_PACE_LOOKUP_WINDOW_H_
#define REVNAME_LOG_PACE_LOOKUP_WINDOW_H_

#include <cstdint>

#include "os/clock.h"

class lookup_window {
 public:
  // A window of at most `bound` lookups; a fixed one stays at its bound.
  lookup_window(int bound, bool fixed);

  // Lookups that may be in flight now: from 1 to the bound.
  int size() const {
    return static_cast<int>(size_);
  }

  // Makes slow start go by the clock, for an engine that tells late
  // queries (see late): the window doubles each period in which it was
  // in use, however few answers came in it, or none (answers that take
  // seconds come a few a period, and growth by the answer would take
  // minutes to fill a window), and grows fourfold in one while no answer
  // has come at all (the server then shows nothing, not even a round
  // trip, until its first answers) or when the doubling before it brought
  // nearly twice the answers; slow start ends where it is when a period
  // brought late queries in a burst, and goes back to the size one period
  // before when the doubling brought no more answers.
  void grow_by_the_clock() {
    by_the_clock_ = true;
  }

  // An answer came (a name, or a definite none), while in_flight lookups
  // (its own among them) were out, `overdue` of them out far longer than
  // most answers take, at now_ms (the clock's milliseconds; negative: no
  // clock, and no bound on its growth in time). It grows while in use
  // (half of it out), in no period in which an eighth of the lookups out
  // were overdue.
  void answered(int in_flight, int64_t now_ms = -1, int overdue = 0);

  // Time passed, by the clock, with in_flight lookups out (`overdue` of
  // them overdue) at now_ms: a period ends when its time is up, whether
  // answers came or not, and counts as in use if the window was then, so
  // that it doubles while the first answers, seconds away, are awaited.
  void clock_passed(int in_flight, int64_t now_ms, int overdue);

  // Milliseconds until the current period ends (0: it has), or -1 when
  // the window does not grow by the clock.
  int64_t period_left_ms(int64_t now_ms) const;

  // A lookup ended unanswered (the resolver's time-out), over an engine
  // that does not tell drops apart: it halves, once a window of answers.
  void lost();

  // `count` queries were shown dropped (a later query of their lookup was
  // answered), the newest sent at sent_ms, found at now_ms: the window
  // halves when an eighth of a window or more were in a window of answers
  // that spans a period (two at least), once for the queries out then
  // (those sent before it last narrowed say nothing of its new size, as in
  // TCP's recovery).
  void dropped(int count, int64_t sent_ms, int64_t now_ms);

  // `count` queries went unanswered past their resend wait, the newest
  // sent at sent_ms, found at now_ms. In slow start by the clock, a period
  // whose late queries were an eighth of its answers or a sixteenth of the
  // window (two at least) ends it: the doubling went past what the server
  // answers in time. An eighth of the window late in a period halves it,
  // once for the queries out then, while drops_shown.
  void late(int count, int64_t sent_ms, int64_t now_ms);

  // What the queries sent again showed: `dropped` were answered in place
  // of the query before them (the server dropped it), `not_dropped` were
  // needless (the first query's answer came) or their lookups got no
  // answer at all (a dead zone's); kept as evidence for drops_shown.
  void resends_settled(int dropped, int not_dropped);

  // The server refused a lookup (REFUSED, or a failure not told apart from
  // it): the window narrows by a quarter when refusals come in a burst, an
  // eighth of a window of answers or more.
  void refused();

  // Whether the queries sent again lately show the server dropping queries.
  bool drops_shown() const {
    return drop_evidence_ >= EVIDENCE_SHOWN;
  }

  // When drops (or late queries where drops were shown) last narrowed it,
  // on the callers' clock; far in the past before that.
  int64_t narrowed_on_drops_ms() const {
    return shrunk_ms_;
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
  // Moves to the period holding now_ms, if it is a new one.
  void next_period(int64_t now_ms);
  // Marks the period in use when half the window is out, and overdue when
  // an eighth of the lookups out are: whether it is in use now.
  bool note_use(int in_flight, int overdue);
  bool in_slow_start() const {
    return size_ < threshold_;
  }
  // How much it may grow by the clock at the current period's end, where
  // answers_in_step says the doubling before brought nearly twice the answers.
  double growth_in_a_period(bool answers_in_step) const;

  double size_;
  double threshold_;  // slow start below it
  double bound_;
  bool fixed_;
  bool by_the_clock_ = false;
  // Answers and server failures in the current window's worth of
  // answers; answers and drops shown in a window's worth that spans a
  // period at least.
  int epoch_answers_ = 0, epoch_failures_ = 0;
  int drop_epoch_answers_ = 0, epoch_dropped_ = 0;
  int64_t drop_epoch_start_ms_ = OS_LONG_AGO_MS;
  int late_since_shrink_ = 0;
  // How much the resends lately say that the server drops queries, from 0
  // to 1 (a moving average over their outcomes).
  double drop_evidence_ = 0;
  static constexpr double EVIDENCE_SHOWN = 0.5;
  int since_shrink_ = 0;
  int shrunk_at_ = 0;
  int64_t shrunk_ms_ = OS_LONG_AGO_MS;  // when drops last narrowed it
  // Its growth in time: at most twice its size at the start of a period.
  // By the clock, what the period and the one before it saw.
  int64_t period_start_ms_ = OS_LONG_AGO_MS;
  double period_base_ = 0, last_period_base_ = 0;
  int period_answers_ = 0, period_late_ = 0, last_period_answers_ = 0;
  bool period_in_use_ = false, period_overdue_ = false;
  bool last_period_grew_ = false, last_period_clean_ = false;
  bool answer_came_ = false;  // any answer, in the whole run
  int smallest_, largest_;
};

#endif  // REVNAME_LOG_PACE_LOOKUP_WINDOW_H_
