// The pace of a run's lookups, as doc/PACING.md models it: the window of
// lookups the server takes at once, each zone's round trip and verdict,
// whether the server is down. One pacer serves every lookup thread of a
// run (each a "service", with its even share of the window); the engines
// tell it what their queries did (through query_schedule), the name
// services ask it whether a lookup may start. Safe from any thread.
#ifndef REVNAME_LOG_PACE_PACER_H_
#define REVNAME_LOG_PACE_PACER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "log/pace/answered_queries.h"
#include "log/pace/load_epoch.h"
#include "log/pace/round_trip.h"
#include "log/pace/server_rate.h"
#include "log/pace/server_silence.h"
#include "log/pace/zones.h"
#include "os/clock.h"
#include "os/locks.h"

// What came back to a query.
enum class reply_code {
  definite,       // NOERROR or NXDOMAIN: the zone answered
  server_failed,  // SERVFAIL: the server could not find out
  refused,        // REFUSED by the server
};

// How a lookup ended.
enum class lookup_outcome { definite, server_failed, refused, unanswered };

// Whether a new lookup may start now.
enum class admission {
  go,    // send it
  wait,  // no room in the window now: later, in its turn
  hold,  // its zone is in doubt: it waits apart until its probes tell
  fail,  // its zone failed, or the server is down: a failure for now, unasked
};

// What the pacer did in a run, for --stats.
struct pacer_counts {
  int window_smallest, window_largest, window_now;
  uint64_t zones_failed;  // zones given the verdict "failed"
  bool server_down;       // the server was taken for down at some time
};

class pacer {
 public:
  // A window of at most `bound` lookups (fixed: always the bound, and no
  // zone held) over `services` services, at least 1.
  pacer(int bound, bool fixed, int services);
  ~pacer();
  pacer(const pacer&) = delete;
  pacer& operator=(const pacer&) = delete;

  // Whether its lock could be made (one service needs none).
  bool ready() const {
    return services_ == 1 || lock_ != nullptr;
  }

  // The resolver's timing: the first try's wait (ms) and the tries of a
  // lookup; every engine of a run sets the same.
  void use_timing(int64_t try_ms, int tries);
  int tries() const {
    return tries_;
  }
  // How long query `index` (0: the first) of a lookup is waited for at
  // most, and a whole lookup at most, from its first query.
  int64_t query_wait_ms(int index) const;
  int64_t lookup_life_ms() const;

  // The zone of an address (length 4 or 16), of a forward name.
  uint64_t zone_of_address(const unsigned char* address, int length) const {
    return zones_.of_address(address, length);
  }
  uint64_t zone_of_name(const char* name) const {
    return zones_.of_name(name);
  }

  // Whether a new lookup of `service`, which has `in_flight` lookups out,
  // in `zone` may start at now_ms. A lookup let go holds its room in the
  // pipe until it starts (lookup_started) or admissions_done: meanwhile
  // another service's thread may be deciding on a last try.
  admission admit(int service, uint64_t zone, int in_flight, int64_t now_ms);

  // Whether `service`, with `in_flight` lookups out, has room in its share
  // of the window for one more at now_ms, whatever its zone (held as admit
  // holds it).
  bool room(int service, int in_flight, int64_t now_ms);
  // `service` has started the lookups it was let go: the room of any that
  // did not start (answered without a query) goes back.
  void admissions_done(int service);

  // How long after it was sent query `index` of a lookup in `zone` is
  // late: the zone's RTO (or the first answers' one) doubled for each
  // query before it, never past query_wait_ms(index).
  int64_t late_after_ms(uint64_t zone, int index);

  // Whether the zone has given a definite answer.
  bool zone_answers(uint64_t zone);
  // Whether a lookup of a zone that never answered, gone missing in a
  // burst, is sent again at once to tell the zone's silence from the
  // server's drops: true once a zone, for the first such lookup while
  // LOAD_SHARE or more of the zone's are out or held apart in doubt.
  bool take_silence_check(uint64_t zone);

  // Whether `service` may send a late lookup's query again at now_ms (room
  // in its share, and by the server's rate).
  bool may_send_again(int service, int64_t now_ms);
  // The same for a lookup's last query (that query lost, the lookup is
  // lost), whose query before went missing in a pipe of `lost_in` lookups
  // (0: it did not) where the server held `held` of ours (held_when_missing;
  // -1: not known), in a burst or not: only while the pipe is below the one
  // it was lost in and below what the server held, and in a burst below
  // half of that; below the least window in any case; and only among the
  // first SOCKET_QUERIES queries of any kind sent within a scheduling
  // period (LEAST_RTO; now_ms: now).
  bool may_send_last(int service, int lost_in, int64_t held, bool burst, int64_t now_ms);
  // The lookups of every service in the pipe now, and the answers to our
  // queries read so far (refusals not counted): what a query's send notes.
  int pipe_now();
  uint64_t answers();
  // Whether a lookup's last try, its query before missing since
  // missed_ms, may go now by the clock of answers: an answer came that no
  // query sent since has spent, or none is in the pipe to be answered, or
  // it has waited a time-out of the server's answers (a fixed window:
  // always).
  bool last_try_clocked(int64_t missed_ms, int64_t now_ms);
  // The query of `sequence`, sent at sent_ms into a pipe of `sent_into`
  // lookups when answers() was `answers_then`, went missing (late in a
  // zone that answers, or refused): what the server held of ours when it
  // came, the answers to those sent before it read since, or arrived after
  // its millisecond, the lesser (-1: too long ago); *burst when more than
  // an eighth of those went unanswered too (the server's load, not a query
  // lost on the way).
  int64_t held_when_missing(uint64_t sequence, uint64_t answers_then, int64_t sent_ms,
                            int sent_into, bool* burst);
  // `waiting` of the service's lookups wait for room to be sent again:
  // meanwhile no new lookup of any service is admitted.
  void resends_waiting(int service, int waiting);

  // The round under way: a query sent in it is answered in the next.
  uint64_t round();

  // Whether no lookup of any service is in the pipe (rounds then stand
  // still); the least time-out a query may have.
  bool pipe_empty();
  // The sequence number of the latest query the server answered (not
  // refused; 0 before any).
  uint64_t latest_answered();
  int64_t least_rto_ms() const;
  // How long after a later query of a zone was answered an earlier one is
  // lost (RFC 8985's reordering window): a quarter of the zone's least
  // round trip, widened by each query taken for lost needlessly, never
  // past its smoothed round trip; 1 ms at least.
  int64_t reordering_ms(uint64_t zone);
  // The services the pacer serves, and the latest sent of the queries of
  // `zone` answered, by any of them (false: none yet).
  int services() const {
    return services_;
  }
  bool latest_answer_of(uint64_t zone, uint64_t* sequence, int64_t* rtt_ms);
  // A query of `zone` taken for lost (late, or sent again) was answered
  // after all; sign_epoch: what query_late gave it, if it went late.
  void taken_for_lost_needlessly(uint64_t zone, uint64_t sign_epoch);

  // Events of `service`'s lookups (see query_schedule): a lookup's first
  // query sent, another sent (the lookup back in the pipe from late; last:
  // its last try), the sequence number of each returned; its latest query
  // late; a reply to a query of `sequence` after rtt_ms; the lookup ended
  // (late: out of the pipe when it did); the server's host refused a query
  // (nothing listens).
  uint64_t lookup_started(int service, uint64_t zone, int64_t now_ms);
  uint64_t query_sent_again(int service, uint64_t zone, bool last, int64_t now_ms);
  // (sent_again: a later try of its lookup; whether the lookup is a
  // silent one: late in a zone that never answered, counted once, which
  // lookup_ended is told; *sign_epoch: the epoch it counted in as a sign
  // of load, 0 if none)
  bool query_late(int service, uint64_t zone, uint64_t sequence, bool sent_again,
                  bool silent_already, int64_t now_ms, uint64_t* sign_epoch);
  void query_replied(int service, uint64_t zone, uint64_t sequence, int64_t rtt_ms, reply_code code,
                     int64_t now_ms);
  // The query of `sequence` was dropped: the one sent again in its place
  // was answered, and it was not within its time-out.
  void query_dropped(int service, uint64_t zone, uint64_t sequence, int64_t now_ms);
  // (sequence: its latest query's)
  void lookup_ended(int service, uint64_t zone, lookup_outcome outcome, bool late, bool silent,
                    uint64_t sequence, int64_t now_ms);
  void host_refused(int64_t now_ms);
  // A refused query's lookup leaves the pipe, to be sent again later.
  void query_set_aside(int service);

  // Whether the server is down at now_ms (doc/PACING.md).
  bool server_down(int64_t now_ms);

  // True for the first caller once the server was down: said once a run.
  bool first_to_say_down();

  // Moves on each time a held zone's verdict came (its lookups go on, or
  // fail), so that callers look at what they hold apart again.
  uint64_t verdicts_given() const {
    return verdicts_given_.load(std::memory_order_relaxed);
  }

  // Milliseconds from now_ms until a query may go by the server's rate
  // (0: one may now, or no rate was found).
  int64_t rate_wait_ms(int64_t now_ms);

  // The window now, and a service's share of it (at least 1).
  int window();
  int share();

  pacer_counts counts();

 private:
  template <typename Work>
  void locked(Work work);
  // A member's value, read under the lock.
  template <typename Value>
  Value read(const Value& value);
  // (the helpers below run under the lock)
  bool down_now(int64_t now_ms) const;
  bool has_room(int service, int in_flight) const;
  // Whether a last try whose server's hold was known went in this round or
  // the one before: what is sent stays within its room.
  bool recovering() const;
  // What admit gives, and the room it holds for a lookup let go.
  admission decide(int service, uint64_t zone, int in_flight, int64_t now_ms);
  void hold_room(int service);
  int share_now() const;
  int probes() const;
  void end_round(int64_t now_ms);
  void note_size();
  // (outcome: the event ends a query's wait, as a reply or a query going
  // late does; a drop shown later is a sign of an outcome counted)
  void count_in_epoch(zone_record* zone, uint64_t zone_id, bool sign, bool outcome, int64_t now_ms);
  void decrease(int64_t now_ms);
  // Looks at what the server took of the queries of a time-out ago.
  void look_at_rate(int64_t now_ms);
  void verdict_came();
  // A lookup of the service leaves the pipe, set aside late.
  void leave_pipe(size_t service);
  // The scheduling period at now_ms: a new one LEAST_RTO after the last.
  void note_period(int64_t now_ms);
  // Whether a query may go by the server's rate at now_ms, its token
  // taken if so (a fixed window: always).
  bool take_token(int64_t now_ms);
  // What the server held of ours when query `sequence` came, sent at
  // sent_ms when answers() was `answers_then` (held_when_missing).
  int64_t held_since(uint64_t sequence, uint64_t answers_then, int64_t sent_ms) const;
  // The same for a query the server's rate counts, from what it kept.
  int64_t held_when_sent(uint64_t sequence) const;
  // A query of `zone` goes out at now_ms, a lookup's first or not: its
  // sequence number (it spends an answer).
  uint64_t next_query(zone_record* zone, bool first, int64_t now_ms);

  os_lock* lock_;
  int services_;
  bool fixed_;
  double bound_, size_, threshold_;
  int smallest_, largest_;
  int64_t try_ms_ = 5000;
  int tries_ = 2;
  zone_table zones_;
  round_trip first_answers_;  // each zone's first definite answer
  round_trip all_answers_;
  // Each service's lookups in the pipe and set aside late, and waiting to
  // be sent again; the sums.
  std::vector<int> pipe_, late_, resends_waiting_;
  int resends_waiting_total_ = 0;
  std::vector<int> taken_;     // room given to a last try not sent yet (in pipe_total_ meanwhile)
  std::vector<int> admitted_;  // room given to a new lookup not started yet (the same)
  // The queries sent since socket_period_ms_ (a scheduling period at
  // most), and the last tries given room and not yet sent.
  int64_t socket_period_ms_ = OS_LONG_AGO_MS;
  int period_queries_ = 0, last_tries_granted_ = 0;
  // The room of the latest last try whose server's hold was known, and the
  // round it went in: what is sent stays within it that round and the next.
  double recovery_room_ = 0;
  uint64_t recovery_round_ = 0;
  std::vector<int> silent_;  // lookups late in zones that never answered
  int pipe_total_ = 0, out_total_ = 0;
  // Rounds, by the sequence number of queries sent.
  uint64_t next_sequence_ = 1, round_end_sequence_ = 1, round_ = 1;
  uint64_t recovery_sequence_ = 0;
  uint64_t latest_answered_ = 0;
  // The window's growth in time: at most twice its size when the period
  // (a time-out of the server's answers) began.
  int64_t period_start_ms_ = OS_LONG_AGO_MS;
  double period_base_ = 0;
  // The latest queries answered, by sequence number, the answers read so
  // far, and the answers by the time each arrived.
  answered_queries answered_;
  uint64_t answers_ = 0;
  counts_by_ms arrivals_;
  // Answers that no query sent since has spent (one query in for each
  // out): a last try's clock.
  int64_t unspent_answers_ = 0;
  // The signs of load of the epoch: a window's worth of outcomes, or
  // since the window last narrowed.
  load_epoch epoch_;
  int64_t round_least_excess_ms_ = -1;
  int round_excess_samples_ = 0;
  // The server's rate, once it drops most of what is sent, looked at
  // once a millisecond at most.
  server_rate rate_;
  int64_t rate_looked_ms_ = OS_LONG_AGO_MS;
  // Whether the server answers at all.
  server_silence silence_;
  std::atomic<uint64_t> verdicts_given_{0};
  uint64_t zones_failed_ = 0;
};

// (a pacer's work is a few sums: the lock is held for a moment)
template <typename Work>
void pacer::locked(Work work) {
  if (!lock_) {
    work();
    return;
  }
  os_lock_guard held(lock_);
  work();
}

template <typename Value>
Value pacer::read(const Value& value) {
  Value copy{};
  locked([&] { copy = value; });
  return copy;
}

#endif  // REVNAME_LOG_PACE_PACER_H_
