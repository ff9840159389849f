#include "log/pace/query_schedule.h"

#include <algorithm>

int64_t query_schedule::late_ms(const paced_lookup* lookup) {
  int index = lookup->sent - 1;
  int64_t late = lookup->sent_ms[index] + pacer_->late_after_ms(lookup->zone, index);
  return lookup->lost_ms > 0 && lookup->lost_ms < late ? lookup->lost_ms : late;
}

// What the server held of ours when the lookup's query gone missing came,
// and whether it went missing in a burst (pacer::held_when_missing); -1
// if not known.
int64_t query_schedule::held_when_missing(const paced_lookup* lookup, bool* burst) {
  *burst = false;
  int index = lookup->missed;
  if (index < 0)
    return -1;
  return pacer_->held_when_missing(lookup->sequence[index], lookup->answers_then[index],
                                   lookup->sent_ms[index], lookup->sent_into[index], burst);
}

void query_schedule::note_sent(paced_lookup* lookup) {
  int index = lookup->sent - 1;
  lookup->answers_then[index] = pacer_->answers();
  lookup->sent_into[index] = pacer_->pipe_now();
  lookup->lost_ms = 0;
  zones_[lookup->zone].out.push_back(
      {lookup->sent_ms[index], lookup, lookup->generation, static_cast<unsigned>(index)});
}

// The query of `sequence` in the zone was answered after rtt_ms: each one
// of the zone sent before it and not answered is lost once that round trip
// and a reordering window (a quarter of the zone's least round trip, RFC
// 8985 6.2) have passed since it was sent: answers of one zone come back
// about in the order asked. (Sent before by sequence number, not by the
// clock: a window sent at once goes out within one millisecond.)
void query_schedule::look_for_losses(uint64_t zone, uint64_t sequence, int64_t rtt_ms,
                                     int64_t now_ms) {
  auto found = zones_.find(zone);
  if (found == zones_.end())
    return;
  zone_queries& queries = found->second;
  if (sequence > queries.answered_sequence) {
    queries.answered_sequence = sequence;
    queries.answered_rtt_ms = rtt_ms;
  }
  int64_t window = pacer_->reordering_ms(zone);
  while (!queries.out.empty()) {
    timer& first = queries.out.front();
    paced_lookup* lookup = first.lookup;
    bool gone = first.stale() || lookup->late || static_cast<int>(first.serial) != lookup->sent - 1;
    if (gone) {
      queries.out.pop_front();
      continue;
    }
    if (lookup->sequence[first.serial] >= queries.answered_sequence)
      break;
    int64_t lost = first.due_ms + queries.answered_rtt_ms + window;
    lookup->lost_ms = lost;
    set_timer(lookup, lost > now_ms ? lost : now_ms);
    queries.out.pop_front();
  }
  if (queries.out.empty())
    zones_.erase(found);
}

// Its last query's own wait, and never past the lookup's life.
int64_t query_schedule::end_ms(const paced_lookup* lookup) const {
  int64_t life_end = lookup->sent_ms[0] + pacer_->lookup_life_ms();
  if (lookup->sent < pacer_->tries())
    return life_end;
  int index = lookup->sent - 1;
  return std::min(life_end, lookup->sent_ms[index] + pacer_->query_wait_ms(index));
}

void query_schedule::set_timer(paced_lookup* lookup, int64_t due_ms) {
  timers_.push({due_ms, lookup, lookup->generation, ++lookup->timer});
}

void query_schedule::start(paced_lookup* lookup, uint64_t zone, int64_t now_ms) {
  ++lookup->generation;
  lookup->zone = zone;
  lookup->sent = 1;
  lookup->sent_ms[0] = now_ms;
  lookup->active = true;
  lookup->late = lookup->queued = lookup->silent = lookup->late_in_silence =
      lookup->missed_in_burst = false;
  lookup->earlier_answered = false;
  lookup->missed = -1;
  lookup->sign_epoch = 0;
  lookup->sequence[0] = pacer_->lookup_started(service_, zone, now_ms);
  note_sent(lookup);
  set_timer(lookup, late_ms(lookup));
}

void query_schedule::send_again(paced_lookup* lookup, int64_t now_ms) {
  int index = lookup->sent++;
  lookup->sent_ms[index] = now_ms;
  lookup->sequence[index] =
      pacer_->query_sent_again(service_, lookup->zone, lookup->sent >= pacer_->tries(), now_ms);
  lookup->late = false;
  ++sent_again_;
  note_sent(lookup);
  set_timer(lookup, late_ms(lookup));
}

void query_schedule::queue_again(paced_lookup* lookup, uint64_t not_before_round) {
  lookup->queued = true;
  lookup->not_before_round = not_before_round;
  again_.push_back({0, lookup, lookup->generation, 0});
  ++queued_;
}

bool query_schedule::replied(paced_lookup* lookup, int index, reply_code code, int64_t now_ms) {
  // (a query taken for lost was answered after all: late, or a later one
  // sent in its place)
  bool late_needlessly = index < lookup->sent - 1 || (lookup->late && code != reply_code::refused);
  if (late_needlessly)
    pacer_->taken_for_lost_needlessly(lookup->zone, lookup->sign_epoch);
  pacer_->query_replied(service_, lookup->zone, lookup->sequence[index],
                        now_ms - lookup->sent_ms[index], code, now_ms);
  // An answer to a query sent again: the one before it got none so far.
  // It was dropped if none comes within its own time-out (a slow answer
  // of a zone whose answers spread over a second is no drop).
  if (index > 0 && code != reply_code::refused) {
    int before = index - 1;
    int64_t due = lookup->sent_ms[before] + pacer_->late_after_ms(lookup->zone, before);
    drop_checks_.push({std::max(due, now_ms), lookup, lookup->generation, lookup->zone,
                       lookup->sequence[before]});
  }
  if (code != reply_code::refused)
    look_for_losses(lookup->zone, lookup->sequence[index], now_ms - lookup->sent_ms[index], now_ms);
  if (code == reply_code::refused) {
    lookup->missed = index;
    lookup->missed_ms = now_ms;
  }
  if (code != reply_code::refused || lookup->sent >= pacer_->tries())
    return true;
  // Refused: out of the pipe, and sent again as its next try once the
  // round is over, unless its latest query may still be answered.
  if (index == lookup->sent - 1 && !lookup->queued) {
    if (!lookup->late) {
      lookup->late = true;
      pacer_->query_set_aside(service_);
    }
    queue_again(lookup, pacer_->round() + 1);
  }
  return false;
}

void query_schedule::end(paced_lookup* lookup, lookup_outcome outcome, int64_t now_ms) {
  if (!lookup->active)
    return;
  lookup->active = false;
  if (lookup->queued) {
    lookup->queued = false;
    --queued_;
    // (no resend waits any more: the other services' new lookups go on
    // now, not at this one's next look at what is due, which may never
    // come with nothing out)
    if (queued_ == 0 && waiting_told_ > 0) {
      waiting_told_ = 0;
      pacer_->resends_waiting(service_, 0);
    }
  }
  pacer_->lookup_ended(service_, lookup->zone, outcome, lookup->late, lookup->silent,
                       lookup->sequence[lookup->sent - 1], now_ms);
}

void query_schedule::replied_after_end(paced_lookup* lookup, int index) {
  if (!lookup->active && index < lookup->sent - 1) {
    lookup->earlier_answered = true;
    pacer_->taken_for_lost_needlessly(lookup->zone, lookup->sign_epoch);
  }
}

void query_schedule::check_drops(int64_t now_ms) {
  while (!drop_checks_.empty() && drop_checks_.top().due_ms <= now_ms) {
    drop_check check = drop_checks_.top();
    drop_checks_.pop();
    bool answered = check.lookup->generation == check.generation && check.lookup->earlier_answered;
    if (!answered)
      pacer_->query_dropped(service_, check.zone, check.sequence, now_ms);
  }
}

int64_t query_schedule::next_due_ms(int64_t now_ms) {
  while (!timers_.empty() && timers_.top().replaced())
    timers_.pop();
  int64_t due = timers_.empty() ? -1 : timers_.top().due_ms;
  if (!drop_checks_.empty() && (due < 0 || drop_checks_.top().due_ms < due))
    due = drop_checks_.top().due_ms;
  // (a resend that waits for room or for its round is looked at again at
  // least every shortest time-out: the room or the round may come from
  // another engine's replies)
  if (queued_ > 0) {
    // (sooner where it waits for the server's rate only)
    int64_t token = pacer_->rate_wait_ms(now_ms);
    int64_t look = token > 0 ? std::min(token, pacer_->least_rto_ms()) : pacer_->least_rto_ms();
    int64_t again = std::max(now_ms + look, probe_due_ms_);
    due = due < 0 || again < due ? again : due;
  }
  // (and other engines' answers are looked at as often, while queries are
  // out here)
  if (pacer_->services() > 1 && !zones_.empty()) {
    int64_t look = now_ms + pacer_->least_rto_ms();
    due = due < 0 || look < due ? look : due;
  }
  return due;
}

// Answers that other engines had of the zones this one has queries out in:
// RACK over every engine, as each zone's queries are numbered in one
// sequence (an engine whose share of a window was all dropped sees no
// answer of its own).
void query_schedule::look_at_other_answers(int64_t now_ms) {
  // (the zones in the order of their first queries out, not the table's,
  // whose order follows the keyed hash of a run)
  zones_out_.clear();
  for (const auto& zone : zones_) {
    const timer& first = zone.second.out.front();
    zones_out_.push_back({first.lookup->sequence[first.serial], zone.first});
  }
  std::sort(zones_out_.begin(), zones_out_.end());
  for (const auto& out : zones_out_) {
    uint64_t zone = out.second;
    uint64_t sequence = 0;
    int64_t rtt_ms = 0;
    auto found = zones_.find(zone);
    if (found != zones_.end() && pacer_->latest_answer_of(zone, &sequence, &rtt_ms) &&
        sequence > found->second.answered_sequence)
      look_for_losses(zone, sequence, rtt_ms, now_ms);
  }
}

void query_schedule::due(int64_t now_ms, std::vector<paced_lookup*>* over,
                         std::vector<paced_lookup*>* again) {
  check_drops(now_ms);
  if (pacer_->services() > 1)
    look_at_other_answers(now_ms);
  while (!timers_.empty() && timers_.top().due_ms <= now_ms) {
    timer fired = timers_.top();
    timers_.pop();
    if (fired.replaced())
      continue;
    paced_lookup* lookup = fired.lookup;
    if (!lookup->late) {
      // (the zone's time-out may have grown since the query was sent)
      int64_t late = late_ms(lookup);
      if (late > now_ms) {
        set_timer(lookup, late);
        continue;
      }
      lookup->late = true;
      int latest = lookup->sent - 1;
      lookup->late_in_silence =
          pacer_->query_late(service_, lookup->zone, lookup->sequence[latest], latest > 0,
                             lookup->silent, now_ms, &lookup->sign_epoch);
      lookup->silent = lookup->silent || lookup->late_in_silence;
      lookup->missed = latest;
      lookup->missed_ms = now_ms;
      lookup->missed_in_burst = false;
      if (lookup->late_in_silence)
        held_when_missing(lookup, &lookup->missed_in_burst);
    }
    // Sent again at once where its zone has answered (late there, it is
    // lost), and after its whole wait where the zone never has, nor since
    // (the server may still be asking the zone's servers for it, as the
    // resolver lets it: another query would only load it more).
    int64_t end = end_ms(lookup);
    if (lookup->sent < pacer_->tries() && !lookup->queued) {
      int latest = lookup->sent - 1;
      // (a zone that has answered since is no dead one: it is looked at
      // again each time-out of a first answer while the lookup waits)
      bool silent = lookup->late_in_silence && !pacer_->zone_answers(lookup->zone);
      // (but a zone's first lookups may meet the server's drops before its
      // answers: where one went missing in a burst, one of the zone's is
      // sent again at once, once enough wait on its verdict, and its
      // answer tells the others)
      if (silent && lookup->missed_in_burst)
        silent = !pacer_->take_silence_check(lookup->zone);
      int64_t again_ms = silent ? lookup->sent_ms[latest] + pacer_->query_wait_ms(latest) : now_ms;
      if (again_ms <= now_ms) {
        queue_again(lookup, 0);
      } else if (again_ms < end) {
        set_timer(lookup, std::min(again_ms, now_ms + pacer_->late_after_ms(lookup->zone, 0)));
        continue;
      }
    }
    if (end > now_ms) {
      set_timer(lookup, end);
      continue;
    }
    over->push_back(lookup);
  }
  // Sent again in the order they went late, while the share has room.
  // While they wait for room, no new lookup takes it; while they wait for
  // the server (below), new lookups go on and show when it is back.
  uint64_t round = 0;
  bool waiting_for_room = false;
  while (!again_.empty()) {
    timer next = again_.front();
    if (next.stale() || !next.lookup->queued) {
      again_.pop_front();
      continue;
    }
    if (next.lookup->not_before_round > 0) {
      if (round == 0)
        round = pacer_->round();
      if (round < next.lookup->not_before_round && !pacer_->pipe_empty())
        break;
    }
    // Sent again once the server has answered a query sent after the
    // lookup's latest one (that query was lost alone, or in a burst now
    // over), before any new lookup, while the pipe has room: TCP sends
    // its lost segments first (RFC 6675). Until then a try sent now would
    // most likely be lost too (a server past a rate drops all for a
    // while): the new lookups out will show when the server answers
    // again; with none out, one is sent a time-out, as TCP probes after a
    // time-out, and the others keep their tries.
    int latest = next.lookup->sent - 1;
    bool unproven = pacer_->latest_answered() <= next.lookup->sequence[latest];
    if (unproven && (now_ms < probe_due_ms_ || !pacer_->pipe_empty()))
      break;
    // (a lookup's last try goes only where the server was shown to have
    // room: that one lost, the lookup is lost; and only on an answer that
    // no query sent since has spent, the room it freed its own, or after
    // a time-out of the server's answers: new lookups go on meanwhile)
    bool last = next.lookup->sent + 1 >= pacer_->tries();
    if (last && !pacer_->last_try_clocked(next.lookup->missed_ms, now_ms))
      break;
    int lost_in = next.lookup->missed >= 0 ? next.lookup->sent_into[next.lookup->missed] : 0;
    bool burst = false;
    int64_t held = last ? held_when_missing(next.lookup, &burst) : -1;
    if (!(last ? pacer_->may_send_last(service_, lost_in, held, burst, now_ms)
               : pacer_->may_send_again(service_, now_ms))) {
      waiting_for_room = true;
      break;
    }
    if (unproven)
      probe_due_ms_ = now_ms + pacer_->late_after_ms(next.lookup->zone, 0);
    again_.pop_front();
    next.lookup->queued = false;
    --queued_;
    send_again(next.lookup, now_ms);  // (in the pipe now: room is asked for each one)
    again->push_back(next.lookup);
  }
  waiting_told_ = waiting_for_room ? queued_ : 0;
  pacer_->resends_waiting(service_, waiting_told_);
}
