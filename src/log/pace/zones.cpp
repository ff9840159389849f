#include "log/pace/zones.h"

#include <algorithm>
#include <cstring>
#include <new>

int64_t zone_reordering_ms(const zone_record& zone) {
  if (!zone.rtt.known())
    return 1;
  return std::max<int64_t>(
      1, std::min(zone.reordering * zone.rtt.least_ms() / 4, zone.rtt.smoothed_ms()));
}

void zone_widen_reordering(zone_record* zone) {
  if (zone->reordering * zone->rtt.least_ms() / 4 < zone->rtt.smoothed_ms())
    ++zone->reordering;
}

bool zone_failed_at(zone_record* zone, int64_t now_ms) {
  if (zone->verdict != zone_verdict::failed)
    return false;
  if (now_ms < zone->failed_until_ms)
    return true;
  zone->verdict = zone_verdict::in_doubt;
  zone->failures_in_a_row = 0;
  return false;
}

bool zone_lookup_failed(zone_record* zone, int probes, bool server_down, int64_t failed_until_ms) {
  ++zone->failures_in_a_row;
  if (zone->verdict != zone_verdict::answering && zone->verdict != zone_verdict::failed)
    zone->verdict = zone_verdict::in_doubt;
  // (only a zone that never answered fails: one that did is the pace of
  // its own answers, and a lookup of it unanswered is a loss)
  if (zone->verdict != zone_verdict::in_doubt || zone->failures_in_a_row < probes || zone->out > 0)
    return false;
  if (server_down) {
    zone->failures_in_a_row = 0;
    return false;
  }
  zone->verdict = zone_verdict::failed;
  zone->failed_until_ms = failed_until_ms;
  return true;
}

zone_table::zone_table(hash_key key, size_t most) : key_(key), most_(most > 0 ? most : 1) {}

uint64_t zone_table::of_address(const unsigned char* address, int length) const {
  // (the length is hashed too: a /24 and a /48 never meet)
  unsigned char bytes[7] = {static_cast<unsigned char>(length)};
  size_t kept = length == 16 ? 6 : 3;
  memcpy(bytes + 1, address, kept);
  return keyed_hash(key_, bytes, kept + 1);
}

uint64_t zone_table::of_name(const char* name) const {
  const char* dot = strchr(name, '.');
  // (a name of one label, or one whose parent is the root, is its own zone)
  const char* parent = dot && dot[1] ? dot + 1 : name;
  return keyed_hash_lower(key_, parent);
}

zone_record* zone_table::get(uint64_t zone) {
  auto found = zones_.find(zone);
  if (found != zones_.end())
    return &found->second;
  if (zones_.size() >= most_)
    trim();
  return &zones_[zone];  // (a failed allocation ends the run, as every container's does)
}

const zone_record* zone_table::find(uint64_t zone) const {
  auto found = zones_.find(zone);
  return found == zones_.end() ? nullptr : &found->second;
}

void zone_table::trim() {
  for (auto it = zones_.begin(); it != zones_.end();) {
    bool idle = it->second.out == 0 && it->second.verdict != zone_verdict::failed;
    it = idle ? zones_.erase(it) : std::next(it);
  }
  if (zones_.size() < most_ * 3 / 4)
    return;
  for (auto it = zones_.begin(); it != zones_.end();)
    it = it->second.out == 0 ? zones_.erase(it) : std::next(it);
}
