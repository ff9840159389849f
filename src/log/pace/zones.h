// The zones that lookups fall in, each with what its answers showed: its
// round trip and its verdict (doc/PACING.md). A zone is an IPv4 address's
// /24, an IPv6 address's /48, a forward name's parent; it is known by a
// keyed hash of that, so that a log cannot make zones collide.
#ifndef REVNAME_LOG_PACE_ZONES_H_
#define REVNAME_LOG_PACE_ZONES_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "log/pace/round_trip.h"
#include "net/keyed_hash.h"

// What a zone's outcomes have shown.
enum class zone_verdict {
  unknown,    // no outcome yet
  answering,  // it gave a definite answer (a name, or none)
  in_doubt,   // no definite answer, and a query went late or failed: held to its probes
  failed,     // its probes all failed: its lookups fail for now at once
};

struct zone_record {
  round_trip rtt;  // of its definite answers
  zone_verdict verdict = zone_verdict::unknown;
  int out = 0;                // its lookups out, over every engine
  int failures_in_a_row = 0;  // lookups ended with no definite answer since its last one
  // One of its lookups, gone missing in a burst before the zone answered,
  // was sent again at once to tell its silence from the server's drops.
  bool silence_checked = false;
  // Its lookups held apart while in doubt since the verdicts_given() of
  // held_serial (each is asked again when that moves).
  int held_back = 0;
  uint64_t held_serial = 0;
  int64_t failed_until_ms = 0;
  // RACK's reordering window, in quarters of the least round trip: one
  // more each time a query sent again in its place turned out needless
  // (RFC 8985 6.2).
  int reordering = 1;
  // The latest sent of its queries answered (its sequence number, 0: none)
  // and that answer's round trip, over every engine.
  uint64_t answered_sequence = 0;
  int64_t answered_rtt_ms = 0;
  // The epoch its counts below are of (see pacer), and the outcomes and
  // signs of load it had in it.
  uint64_t epoch = 0;
  int epoch_outcomes = 0, epoch_signs = 0;
};

// RFC 8985's reordering window of the zone: a quarter of its least round
// trip for each time it was widened, never past its smoothed round trip;
// 1 ms at least (and before any round trip). Widened once a query taken
// for lost was answered after all.
int64_t zone_reordering_ms(const zone_record& zone);
void zone_widen_reordering(zone_record* zone);

// Whether the zone's verdict "failed" holds at now_ms; one past its time
// goes back to in doubt, to be probed again.
bool zone_failed_at(zone_record* zone, int64_t now_ms);
// A lookup of the zone ended with no definite answer (every try
// unanswered, or SERVFAIL): in doubt if it never answered; failed until
// failed_until_ms once `probes` did so in a row and none of its lookups
// is out (any may still answer), unless the server is down (the failures
// are the server's then, not the zone's: probed again). Whether it
// failed now.
bool zone_lookup_failed(zone_record* zone, int probes, bool server_down, int64_t failed_until_ms);

class zone_table {
 public:
  // At most `most` zones are kept (zones with lookups out always are).
  zone_table(hash_key key, size_t most);

  // The zone of an address (length 4 or 16, network order), of a name.
  uint64_t of_address(const unsigned char* address, int length) const;
  uint64_t of_name(const char* name) const;

  // The record of a zone, made when there is none (null only when no memory).
  zone_record* get(uint64_t zone);

  // The record of a zone, or null when it has none.
  const zone_record* find(uint64_t zone) const;

  size_t size() const {
    return zones_.size();
  }

 private:
  // Lets go the records of idle zones once over the bound: those whose
  // verdict says nothing now first, then any idle one.
  void trim();

  hash_key key_;
  size_t most_;
  std::unordered_map<uint64_t, zone_record> zones_;
};

#endif  // REVNAME_LOG_PACE_ZONES_H_
