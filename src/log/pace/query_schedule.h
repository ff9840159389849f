// The queries of one engine's lookups in time (doc/PACING.md, "a try is a
// query"): when each is late, when it is sent again, when its lookup ends
// unanswered. The engine sends what this says and reports what came back;
// it keeps no timer of its own. One a service, on the engine's thread.
#ifndef REVNAME_LOG_PACE_QUERY_SCHEDULE_H_
#define REVNAME_LOG_PACE_QUERY_SCHEDULE_H_

#include <cstdint>
#include <deque>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/pace/pacer.h"

// Queries of one lookup at most (--tries' bound).
const int MOST_QUERIES = 8;

// One lookup as the schedule follows it; owned by the engine, inside its
// own record of the lookup (owner), reused once the lookup has ended.
struct paced_lookup {
  void* owner = nullptr;
  uint64_t zone = 0;
  int sent = 0;  // queries sent so far
  int64_t sent_ms[MOST_QUERIES] = {};
  uint64_t sequence[MOST_QUERIES] = {};
  uint64_t answers_then[MOST_QUERIES] = {};  // the pacer's answers() when each was sent
  int sent_into[MOST_QUERIES] = {};          // the pipe each one went into, itself counted
  int missed = -1;                           // its latest query gone missing (late, refused), or -1
  int64_t missed_ms = 0;                     // when its latest query went missing
  uint64_t sign_epoch = 0;        // the epoch its latest query late counted in as a sign (0: none)
  unsigned generation = 0;        // moves on with each lookup, so that old entries are known
  unsigned timer = 0;             // moves on with each timer set: only the latest one holds
  bool active = false;            // started and not ended
  bool late = false;              // its latest query is late (or refused): out of the pipe
  bool queued = false;            // waits to be sent again
  bool silent = false;            // went late in a zone that never answered
  bool late_in_silence = false;   // its latest query went late in a zone that never answered
  bool missed_in_burst = false;   // that one went missing in a burst (held_when_missing)
  bool earlier_answered = false;  // ended, a query before the one answered was answered after
  int64_t lost_ms = 0;            // when a later query of its zone shows its latest lost (0: none)
  uint64_t not_before_round = 0;  // refused: sent again in a later round
};

class query_schedule {
 public:
  // The schedule of service number `service` of `shared` (not owned).
  query_schedule(pacer* shared, int service) : pacer_(shared), service_(service) {}

  pacer* shared() const {
    return pacer_;
  }

  // A lookup in `zone` starts: its first query is sent now.
  void start(paced_lookup* lookup, uint64_t zone, int64_t now_ms);

  // A reply to query `index` arrived at arrived_ms (as the system stamped
  // it on arrival, or when it was read where it stamps none): whether it
  // ends the lookup (false: refused, sent again later as another of its
  // tries).
  bool replied(paced_lookup* lookup, int index, reply_code code, int64_t arrived_ms);

  // The lookup ended, however (end it once).
  void end(paced_lookup* lookup, lookup_outcome outcome, int64_t now_ms);

  // After the lookup ended (and before its record is used again), a reply
  // to its query `index` came: a query before the one that ended it was
  // answered after all (it was not dropped).
  void replied_after_end(paced_lookup* lookup, int index);

  // When something is next due after now_ms (-1: nothing is).
  int64_t next_due_ms(int64_t now_ms);

  // Moves the lookups on to now_ms: those whose time is over go into
  // *over (the engine ends them unanswered, then calls end), those to be
  // sent again now into *again (the engine sends each one's latest query,
  // number sent - 1, at once).
  void due(int64_t now_ms, std::vector<paced_lookup*>* over, std::vector<paced_lookup*>* again);

  // Queries sent again so far.
  uint64_t sent_again() const {
    return sent_again_;
  }

 private:
  struct timer {
    int64_t due_ms;
    paced_lookup* lookup;
    unsigned generation, serial;
    bool operator<(const timer& other) const {
      return due_ms > other.due_ms;  // the soonest first
    }
    bool stale() const {
      return lookup->generation != generation || !lookup->active;
    }
    bool replaced() const {
      return stale() || lookup->timer != serial;
    }
  };
  // When the lookup's latest query goes late, and when the lookup ends.
  int64_t late_ms(const paced_lookup* lookup);
  int64_t end_ms(const paced_lookup* lookup) const;
  void set_timer(paced_lookup* lookup, int64_t due_ms);
  void queue_again(paced_lookup* lookup, uint64_t not_before_round);
  void send_again(paced_lookup* lookup, int64_t now_ms);

  // Each zone's queries out in the order sent, and the latest sent of
  // those answered with its round trip (RFC 8985's RACK, a zone each).
  struct zone_queries {
    std::deque<timer> out;  // (due_ms: the query's send time; serial: its index)
    uint64_t answered_sequence = 0;
    int64_t answered_rtt_ms = 0;
  };
  // The lookup's latest query went out: what the server held then, and
  // its place among its zone's queries out.
  void note_sent(paced_lookup* lookup);
  int64_t held_when_missing(const paced_lookup* lookup, bool* burst);
  void look_for_losses(uint64_t zone, uint64_t sequence, int64_t rtt_ms, int64_t now_ms);
  void look_at_other_answers(int64_t now_ms);
  // (look_at_other_answers's, kept for its room: each zone out with the
  // sequence number of its first query out)
  std::vector<std::pair<uint64_t, uint64_t>> zones_out_;

  // A query whose lookup a later one answered: dropped, unless it is
  // answered by due_ms (its own time-out).
  struct drop_check {
    int64_t due_ms;
    paced_lookup* lookup;
    unsigned generation;
    uint64_t zone, sequence;
    bool operator<(const drop_check& other) const {
      return due_ms > other.due_ms;  // the soonest first
    }
  };
  void check_drops(int64_t now_ms);

  pacer* pacer_;
  int service_;
  std::priority_queue<drop_check> drop_checks_;
  std::unordered_map<uint64_t, zone_queries> zones_;
  std::priority_queue<timer> timers_;
  std::deque<timer> again_;  // late lookups to be sent again, in the order they went late
  int queued_ = 0;
  int waiting_told_ = 0;      // what the pacer was told waits for room
  int64_t probe_due_ms_ = 0;  // a try sent before the server answered a later query: the next then
  uint64_t sent_again_ = 0;
};

#endif  // REVNAME_LOG_PACE_QUERY_SCHEDULE_H_
