// What may go now: a new lookup, a query sent again, a last try (the
// room of the window, and what the server showed it takes).
#include <algorithm>

#include "log/pace/pacer.h"
#include "log/pace/pacer_constants.h"

// A service's even share of the window.
int pacer::share_now() const {
  return std::max(1, (static_cast<int>(size_) + services_ - 1) / services_);
}

// Room in a service's share of the window: its lookups in the pipe and
// its silent ones (the server holds those while it tries their zones),
// not those late in zones that answer (the server dropped those).
// While last tries of a burst go, in the round they went and the next,
// new lookups of every service stay within their room too: one sent
// beside a last try by another service's socket may reach the server
// before it and take the place it was given.
bool pacer::has_room(int service, int in_flight) const {
  if (fixed_)
    return in_flight < share_now();
  size_t at = static_cast<size_t>(service);
  if (recovering() && pipe_total_ >= recovery_room_)
    return false;
  return pipe_[at] + silent_[at] < share_now();
}

bool pacer::recovering() const {
  return recovery_room_ > 0 && round_ <= recovery_round_ + 1;
}

bool pacer::take_token(int64_t now_ms) {
  if (fixed_ || !rate_.allows(now_ms))
    return fixed_;
  rate_.spend();
  return true;
}

int64_t pacer::rate_wait_ms(int64_t now_ms) {
  int64_t wait = 0;
  locked([&] { wait = fixed_ ? 0 : rate_.wait_ms(now_ms); });
  return wait;
}

bool pacer::room(int service, int in_flight, int64_t now_ms) {
  bool room = false;
  locked([&] {
    room = has_room(service, in_flight) && take_token(now_ms);
    if (room)
      hold_room(service);
  });
  return room;
}

// (the lookup starts on the caller's thread at once; until it does, its
// room is in the pipe, as a last try's is)
void pacer::hold_room(int service) {
  ++admitted_[static_cast<size_t>(service)];
  ++pipe_total_;
}

void pacer::admissions_done(int service) {
  locked([&] {
    int& unused = admitted_[static_cast<size_t>(service)];
    pipe_total_ -= unused;
    for (; unused > 0; --unused)
      rate_.give_back();
  });
}

bool pacer::may_send_again(int service, int64_t now_ms) {
  bool room = false;
  locked([&] {
    size_t at = static_cast<size_t>(service);
    room = pipe_[at] < share_now() && take_token(now_ms);
  });
  return room;
}

// A query that went missing may have been dropped or refused past what
// the server takes at once. Its lookup's last try goes only while the
// pipe is below the one that query went into and below what the server
// held of ours when it came; in a burst of misses, below half of that, as
// TCP's window after a loss is half of what was in flight (RFC 5681 (4)).
bool pacer::may_send_last(int service, int lost_in, int64_t held, bool burst, int64_t now_ms) {
  bool room = false;
  locked([&] {
    size_t at = static_cast<size_t>(service);
    room = pipe_[at] < share_now();
    // (among the first of a server's socket of queries in a scheduling
    // period: one waiting that long for a processor still finds it there,
    // whatever was sent beside it)
    note_period(now_ms);
    room = room && (fixed_ || period_queries_ + last_tries_granted_ < SOCKET_QUERIES);
    // (past a rate, once the rate has climbed back, the server takes what
    // is sent at that rate: it goes by the rate, however few the server
    // held when it dropped the query before; while the rate climbs, only
    // within what the server held, the new lookups probing it meanwhile)
    if (!fixed_ && rate_.found() && rate_.climbed()) {
      room = room && take_token(now_ms);
      last_tries_granted_ += room;
      return;
    }
    // (in a zone that never answered too: its query may have been the
    // zone's silence, or dropped by a full server as any other query)
    if (fixed_ || lost_in <= 0) {
      room = room && take_token(now_ms);
      last_tries_granted_ += room;
      return;
    }
    double pipe = pipe_total_;
    room = room && pipe < std::max(LEAST_WINDOW, lost_in - 1.0);
    // (a lone miss goes within the room of the latest last try too, while
    // that holds: the answers it counted as held may have left the server
    // before it read the query, another thread reading them late)
    bool capped = !burst && recovering();
    double cap = recovery_room_;
    // (the server held that many when it dropped the query: a pipe below
    // the one it went missing in may still be past what it takes)
    if (held >= 0) {
      double shown = std::max(LEAST_WINDOW, (burst ? DECREASE : 1.0) * static_cast<double>(held));
      room = room && pipe < shown;
      recovery_room_ = shown;
      recovery_round_ = round_;
    }
    if (capped)
      room = room && pipe < cap;
    room = room && take_token(now_ms);
    // (the room is taken at once, until the query goes: another service
    // asks for it meanwhile)
    if (room) {
      ++taken_[at];
      ++pipe_total_;
      ++last_tries_granted_;
    }
  });
  return room;
}

bool pacer::last_try_clocked(int64_t missed_ms, int64_t now_ms) {
  bool clocked = false;
  locked([&] {
    int64_t timeout = all_answers_.timeout_ms(LEAST_RTO_MS, FIRST_RTO_MS);
    clocked = fixed_ || unspent_answers_ > 0 || pipe_total_ == 0 || now_ms - missed_ms >= timeout;
  });
  return clocked;
}

int64_t pacer::held_when_missing(uint64_t sequence, uint64_t answers_then, int64_t sent_ms,
                                 int sent_into, bool* burst) {
  int64_t held = -1;
  *burst = false;
  locked([&] {
    held = held_since(sequence, answers_then, sent_ms);
    if (held < 0)
      return;
    int64_t before = sent_into - 1;
    *burst = LOAD_SHARE * (before - held) > before;
  });
  return held;
}

int64_t pacer::held_since(uint64_t sequence, uint64_t answers_then, int64_t sent_ms) const {
  // (every answer before the query was sent was to one sent before it)
  int64_t after = answered_.answered_after(sequence, next_sequence_ - 1);
  if (after < 0)
    return -1;
  // (and at most those that arrived after the millisecond it was sent
  // in, however late a thread read them: an answer read late may have
  // left the server before it came, and one that arrived in that
  // millisecond most likely set it off, as answers set off queries)
  int64_t held = static_cast<int64_t>(answers_ - answers_then) - after;
  int64_t arrived = arrivals_.since(sent_ms + 1);
  if (arrived >= 0 && arrived - after < held)
    held = arrived - after;
  return held;
}

int64_t pacer::held_when_sent(uint64_t sequence) const {
  return held_since(sequence, rate_.answers_then(sequence), rate_.sent_ms(sequence));
}

void pacer::resends_waiting(int service, int waiting) {
  locked([&] {
    int& mine = resends_waiting_[static_cast<size_t>(service)];
    resends_waiting_total_ += waiting - mine;
    mine = waiting;
  });
}

admission pacer::admit(int service, uint64_t zone, int in_flight, int64_t now_ms) {
  admission given = admission::wait;
  locked([&] {
    given = decide(service, zone, in_flight, now_ms);
    if (given == admission::go)
      hold_room(service);
  });
  return given;
}

admission pacer::decide(int service, uint64_t zone, int in_flight, int64_t now_ms) {
  if (down_now(now_ms))
    return out_total_ < probes() ? admission::go : admission::fail;
  // (resends go before any new lookup of any service: the server holds
  // every service's queries, and a last try waits for the pipe of all)
  // (but while the server's rate climbs back, the last tries wait for it
  // and new lookups probe the server)
  bool room = has_room(service, in_flight) && (resends_waiting_total_ == 0 || !rate_.climbed());
  if (fixed_)
    return room ? admission::go : admission::wait;
  zone_record* record = zones_.get(zone);
  // Lookups late in zones that never answered (silent ones: dead zones'
  // most likely) hold at most half the window: while they do, a zone
  // that has not answered waits apart, one that answers goes on.
  bool unproven = record->verdict != zone_verdict::answering;
  if (unproven && 2 * silent_[static_cast<size_t>(service)] >= share_now())
    return admission::hold;
  if (zone_failed_at(record, now_ms))
    return admission::fail;
  // (its probes are the lookups out and those that failed in a row: a
  // verdict takes that many, and no more are sent meanwhile)
  if (record->verdict == zone_verdict::in_doubt &&
      record->out + record->failures_in_a_row >= probes()) {
    uint64_t serial = verdicts_given_.load(std::memory_order_relaxed);
    if (record->held_serial != serial)
      record->held_serial = serial, record->held_back = 0;
    ++record->held_back;
    return admission::hold;
  }
  return room && take_token(now_ms) ? admission::go : admission::wait;
}
