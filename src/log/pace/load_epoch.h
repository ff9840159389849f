// The signs of load over an epoch of outcomes (doc/PACING.md, "Signs of
// load"): the outcomes of queries (a reply, or a wait over), the losses
// and refusals among them, each zone's counted in its record, and what
// the path loses at any load, pooled over the epochs that ended without
// load; the latest narrowing, to be undone if its signs were none. The
// pacer decides when an epoch ends and what a narrowing does.
#ifndef REVNAME_LOG_PACE_LOAD_EPOCH_H_
#define REVNAME_LOG_PACE_LOAD_EPOCH_H_

#include <cstdint>

#include "log/pace/zones.h"
#include "os/clock.h"

// Signs of an eighth of the window (or of the epoch's outcomes) are the
// server's load, two at least (doc/PACING.md, the constants).
const int LOAD_SHARE = 8;
const int LEAST_SIGNS = 2;

class load_epoch {
 public:
  // The epoch's number: 1 for the first, one more for each after.
  uint64_t number() const {
    return number_;
  }
  // When it began (OS_LONG_AGO_MS: before the first query), and its
  // outcomes so far.
  int64_t start_ms() const {
    return start_ms_;
  }
  int outcomes() const {
    return outcomes_;
  }
  // The run's first query was sent at now_ms: the first epoch begins.
  void first_query(int64_t now_ms);

  // An outcome of `zone` (record `zone`), a sign of load, or both; and a
  // refusal among the signs.
  void count(zone_record* zone, uint64_t zone_id, bool sign, bool outcome);
  void count_refusal() {
    ++refusals_;
  }
  // A sign of this epoch's, of `zone`, was none after all (its query was
  // answered).
  void unsign(zone_record* zone);

  // Whether the refusals show the server full, for a window of `window`.
  bool refusals_overload(double window) const;
  // Whether the signs show the server loaded, for a window of `window`.
  bool overloaded(const zone_table& zones, double window) const;
  // The losses past what the path loses at any load.
  double losses_past_the_path(const zone_table& zones) const;

  // Ends the epoch at now_ms; one that ended without load adds its losses
  // to what the path loses.
  void next(int64_t now_ms, bool without_load, const zone_table& zones);

  // The window narrows on this epoch's signs, from `window` and
  // `threshold`: noted, to be undone once half of its losses or more are
  // answered after all (RFC 4015); one on refusals never is.
  void narrowing(double window, double threshold, const zone_table& zones);
  // A sign of epoch `sign_epoch` was answered after all: whether that
  // undoes the narrowing, and the window and threshold before it.
  bool undoes_narrowing(uint64_t sign_epoch, double* window, double* threshold);

 private:
  double other_signs(const zone_table& zones) const;

  uint64_t number_ = 1;
  int64_t start_ms_ = OS_LONG_AGO_MS;
  int outcomes_ = 0, signs_ = 0, refusals_ = 0;
  // The zone with the most signs, counted at the others' share at most.
  uint64_t top_zone_ = 0;
  int top_signs_ = 0;
  // The losses and outcomes of the epochs that ended without load.
  double path_losses_ = 0, path_outcomes_ = 0;
  // The latest narrowing to undo: its epoch (0: none), the window and
  // threshold before it, its losses and those answered since.
  uint64_t narrowed_epoch_ = 0;
  double narrowed_from_ = 0, narrowed_threshold_ = 0, narrowed_losses_ = 0;
  int narrowed_needless_ = 0;
};

#endif  // REVNAME_LOG_PACE_LOAD_EPOCH_H_
