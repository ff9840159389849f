#include "log/pace/load_epoch.h"

#include <algorithm>

void load_epoch::first_query(int64_t now_ms) {
  if (start_ms_ == OS_LONG_AGO_MS)
    start_ms_ = now_ms;
}

void load_epoch::count(zone_record* zone, uint64_t zone_id, bool sign, bool outcome) {
  if (zone->epoch != number_) {
    zone->epoch = number_;
    zone->epoch_outcomes = zone->epoch_signs = 0;
  }
  zone->epoch_outcomes += outcome;
  outcomes_ += outcome;
  if (!sign)
    return;
  ++zone->epoch_signs;
  ++signs_;
  if (zone->epoch_signs > top_signs_) {
    top_signs_ = zone->epoch_signs;
    top_zone_ = zone_id;
  }
}

void load_epoch::unsign(zone_record* zone) {
  signs_ = std::max(0, signs_ - 1);
  if (zone->epoch == number_ && zone->epoch_signs > 0)
    --zone->epoch_signs;
}

// The epoch's signs, the zone with the most of them counted at the share
// of the other zones at most: one bad zone, however busy, is not the
// server's load, and one zone that holds most lookups (forward names of
// one domain) shows the load as the others do.
double load_epoch::other_signs(const zone_table& zones) const {
  double signs = signs_;
  if (top_signs_ > 0) {
    const zone_record* top = zones.find(top_zone_);
    if (top && top->epoch == number_ && top->epoch_outcomes < outcomes_) {
      double others = signs_ - top->epoch_signs;
      double share = others / (outcomes_ - top->epoch_outcomes);
      signs = others + std::min<double>(top->epoch_signs, share * top->epoch_outcomes);
    }
  }
  return signs;
}

bool load_epoch::refusals_overload(double window) const {
  return refusals_ >= LEAST_SIGNS && LOAD_SHARE * refusals_ >= window;
}

bool load_epoch::overloaded(const zone_table& zones, double window) const {
  // Refusals are the server's load, whatever their share of the outcomes;
  // losses past the share the path gives at any load, of a window's worth
  // of outcomes or more.
  if (refusals_overload(window))
    return true;
  double losses = losses_past_the_path(zones);
  return losses >= LEAST_SIGNS && LOAD_SHARE * losses >= std::max<double>(window, outcomes_);
}

double load_epoch::losses_past_the_path(const zone_table& zones) const {
  double path_share = path_outcomes_ > 0 ? path_losses_ / path_outcomes_ : 0;
  return other_signs(zones) - refusals_ - path_share * outcomes_;
}

void load_epoch::next(int64_t now_ms, bool without_load, const zone_table& zones) {
  // (the epochs that ended without load show what the path and the zones
  // lose at any load, pooled: the least of small epochs' shares would be
  // none; refusals are always the server's)
  if (without_load) {
    path_losses_ += std::max(0.0, other_signs(zones) - refusals_);
    path_outcomes_ += outcomes_;
  }
  ++number_;
  start_ms_ = now_ms;
  outcomes_ = signs_ = top_signs_ = refusals_ = 0;
}

void load_epoch::narrowing(double window, double threshold, const zone_table& zones) {
  narrowed_epoch_ = refusals_overload(window) ? 0 : number_;
  narrowed_from_ = window;
  narrowed_threshold_ = threshold;
  narrowed_losses_ = losses_past_the_path(zones);
  narrowed_needless_ = 0;
}

bool load_epoch::undoes_narrowing(uint64_t sign_epoch, double* window, double* threshold) {
  // (the server was slow, or this machine was, the answers waiting to be
  // read: no loss)
  if (sign_epoch == 0 || sign_epoch != narrowed_epoch_ ||
      2 * ++narrowed_needless_ < narrowed_losses_)
    return false;
  *window = narrowed_from_;
  *threshold = narrowed_threshold_;
  narrowed_epoch_ = 0;
  return true;
}
