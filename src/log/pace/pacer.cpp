#include "log/pace/pacer.h"

#include <algorithm>

// The constants of doc/PACING.md, each with its reason there.
namespace {

const int64_t FIRST_RTO_MS = 1000;
const int64_t LEAST_RTO_MS = 24;
const double FIRST_WINDOW = 128;
const double LEAST_WINDOW = 4;
const double DECREASE = 0.5;
const int64_t ETA_LEAST_MS = 4, ETA_MOST_MS = 16, ETA_DIVISOR = 8;
const int EXCESS_SAMPLES = 8;
const int PROBE_QUERIES = 8;
const int LEAST_PROBES = 2;
const int64_t VERDICT_KEPT_MS = 60 * 1000;
const size_t ZONES_KEPT = 65536;
// Sequence numbers whose answers are remembered: more than a window and
// its resends send in a time-out.
const uint64_t ANSWERS_REMEMBERED = 65536;
const int MOST_TRIES = 8;

}  // namespace

pacer::pacer(int bound, bool fixed, int services)
    : lock_(services > 1 ? os_lock_create() : nullptr),
      services_(services > 1 ? services : 1),
      fixed_(fixed),
      bound_(bound > 0 ? bound : 1),
      zones_(random_hash_key(), ZONES_KEPT),
      pipe_(static_cast<size_t>(services_)),
      late_(static_cast<size_t>(services_)),
      resends_waiting_(static_cast<size_t>(services_)),
      taken_(static_cast<size_t>(services_)),
      silent_(static_cast<size_t>(services_)),
      answered_(ANSWERS_REMEMBERED) {
  size_ = fixed_ || bound_ < FIRST_WINDOW ? bound_ : FIRST_WINDOW;
  threshold_ = bound_;
  smallest_ = largest_ = static_cast<int>(size_);
}

pacer::~pacer() {
  if (lock_)
    os_lock_destroy(lock_);
}

void pacer::use_timing(int64_t try_ms, int tries) {
  locked([&] {
    try_ms_ = try_ms > 0 ? try_ms : 1;
    tries_ = std::max(1, std::min(MOST_TRIES, tries));
  });
}

int64_t pacer::query_wait_ms(int index) const {
  return try_ms_ << std::min(index, MOST_TRIES);
}

int64_t pacer::lookup_life_ms() const {
  return (try_ms_ << tries_) - try_ms_;
}

int pacer::probes() const {
  return std::max(LEAST_PROBES, (PROBE_QUERIES + tries_ - 1) / tries_);
}

uint64_t pacer::latest_answered() {
  return read(latest_answered_);
}

bool pacer::pipe_empty() {
  bool empty = false;
  locked([&] { empty = pipe_total_ == 0; });
  return empty;
}

int64_t pacer::reordering_ms(uint64_t zone) {
  int64_t window = 1;
  locked([&] {
    const zone_record* record = zones_.find(zone);
    window = record ? zone_reordering_ms(*record) : 1;
  });
  return window;
}

void pacer::taken_for_lost_needlessly(uint64_t zone, uint64_t sign_epoch) {
  locked([&] {
    zone_record* record = zones_.get(zone);
    zone_widen_reordering(record);
    // (the hold of a burst is undone too: what looked like the server's
    // drops was its slowness, RFC 4015)
    burst_room_ = 0;
    if (sign_epoch == 0)
      return;
    if (sign_epoch == epoch_.number()) {
      epoch_.unsign(record);  // (no sign after all)
      return;
    }
    // The window narrowed on signs of which this was one: undone once half
    // of them or more were answered after all.
    double window = 0, threshold = 0;
    if (fixed_ || !epoch_.undoes_narrowing(sign_epoch, &window, &threshold))
      return;
    size_ = std::max(size_, std::min(bound_, window));
    threshold_ = std::max(threshold_, threshold);
  });
}

bool pacer::latest_answer_of(uint64_t zone, uint64_t* sequence, int64_t* rtt_ms) {
  bool known = false;
  locked([&] {
    const zone_record* record = zones_.find(zone);
    known = record && record->answered_sequence > 0;
    if (known) {
      *sequence = record->answered_sequence;
      *rtt_ms = record->answered_rtt_ms;
    }
  });
  return known;
}

int64_t pacer::least_rto_ms() const {
  return LEAST_RTO_MS;
}

int pacer::window() {
  int size = 0;
  locked([&] { size = static_cast<int>(size_); });
  return size;
}

int pacer::share() {
  int size = window();
  return std::max(1, (size + services_ - 1) / services_);
}

uint64_t pacer::round() {
  return read(round_);
}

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
  if (burst_room_ > 0 && round_ <= burst_round_ + 1 && pipe_total_ >= burst_room_)
    return false;
  return pipe_[at] + silent_[at] < share_now();
}

bool pacer::room(int service, int in_flight) {
  bool room = false;
  locked([&] { room = has_room(service, in_flight); });
  return room;
}

bool pacer::may_send_again(int service) {
  bool room = false;
  locked([&] {
    size_t at = static_cast<size_t>(service);
    room = pipe_[at] < share_now();
  });
  return room;
}

// A query that went missing may have been dropped or refused past what
// the server takes at once. Its lookup's last try goes only while the
// pipe is below the one that query went into and below what the server
// held of ours when it came; in a burst of misses, below half of that, as
// TCP's window after a loss is half of what was in flight (RFC 5681 (4)).
bool pacer::may_send_last(int service, int lost_in, int64_t held, bool burst) {
  bool room = false;
  locked([&] {
    size_t at = static_cast<size_t>(service);
    room = pipe_[at] < share_now();
    // (in a zone that never answered too: its query may have been the
    // zone's silence, or dropped by a full server as any other query)
    if (fixed_ || lost_in <= 0)
      return;
    double pipe = pipe_total_;
    room = room && pipe < std::max(LEAST_WINDOW, lost_in - 1.0);
    // (the server held that many when it dropped the query: a pipe below
    // the one it went missing in may still be past what it takes)
    if (held >= 0) {
      double shown = std::max(LEAST_WINDOW, (burst ? DECREASE : 1.0) * static_cast<double>(held));
      room = room && pipe < shown;
      if (burst) {
        burst_room_ = shown;
        burst_round_ = round_;
      }
    }
    // (the room is taken at once, until the query goes: another service
    // asks for it meanwhile)
    if (room) {
      ++taken_[at];
      ++pipe_total_;
    }
  });
  return room;
}

bool pacer::zone_answers(uint64_t zone) {
  bool answers = false;
  locked([&] {
    const zone_record* record = zones_.find(zone);
    answers = record && record->verdict == zone_verdict::answering;
  });
  return answers;
}

int pacer::pipe_now() {
  return read(pipe_total_);
}

uint64_t pacer::answers() {
  return read(answers_);
}

bool pacer::last_try_clocked(int64_t missed_ms, int64_t now_ms) {
  bool clocked = false;
  locked([&] {
    int64_t timeout = all_answers_.timeout_ms(LEAST_RTO_MS, FIRST_RTO_MS);
    clocked = fixed_ || unspent_answers_ > 0 || pipe_total_ == 0 || now_ms - missed_ms >= timeout;
  });
  return clocked;
}

int64_t pacer::held_when_missing(uint64_t sequence, uint64_t answers_then, int sent_into,
                                 bool* burst) {
  int64_t held = -1;
  *burst = false;
  locked([&] {
    // (every answer before the query was sent was to one sent before it)
    int64_t after = answered_.answered_after(sequence, next_sequence_ - 1);
    if (after < 0)
      return;
    held = static_cast<int64_t>(answers_ - answers_then) - after;
    int64_t before = sent_into - 1;
    *burst = LOAD_SHARE * (before - held) > before;
  });
  return held;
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
    if (down_now(now_ms)) {
      given = out_total_ < probes() ? admission::go : admission::fail;
      return;
    }
    // (resends go before any new lookup of any service: the server holds
    // every service's queries, and a last try waits for the pipe of all)
    bool room = has_room(service, in_flight) && resends_waiting_total_ == 0;
    if (fixed_) {
      given = room ? admission::go : admission::wait;
      return;
    }
    zone_record* record = zones_.get(zone);
    // Lookups late in zones that never answered (silent ones: dead zones'
    // most likely) hold at most half the window: while they do, a zone
    // that has not answered waits apart, one that answers goes on.
    bool unproven = record->verdict != zone_verdict::answering;
    if (unproven && 2 * silent_[static_cast<size_t>(service)] >= share_now()) {
      given = admission::hold;
      return;
    }
    if (zone_failed_at(record, now_ms)) {
      given = admission::fail;
      return;
    }
    // (its probes are the lookups out and those that failed in a row: a
    // verdict takes that many, and no more are sent meanwhile)
    if (record->verdict == zone_verdict::in_doubt &&
        record->out + record->failures_in_a_row >= probes()) {
      given = admission::hold;
      return;
    }
    given = room ? admission::go : admission::wait;
  });
  return given;
}

int64_t pacer::late_after_ms(uint64_t zone, int index) {
  int64_t late = 0;
  locked([&] {
    const zone_record* record = zones_.find(zone);
    int64_t first = first_answers_.timeout_ms(LEAST_RTO_MS, FIRST_RTO_MS);
    int64_t rto =
        record && record->rtt.known() ? record->rtt.timeout_ms(LEAST_RTO_MS, first) : first;
    late = std::min(rto << std::min(index, MOST_TRIES), query_wait_ms(index));
  });
  return late;
}

uint64_t pacer::lookup_started(int service, uint64_t zone, int64_t now_ms) {
  uint64_t sequence = 0;
  locked([&] {
    ++zones_.get(zone)->out;
    ++pipe_[static_cast<size_t>(service)];
    ++pipe_total_;
    ++out_total_;
    epoch_.first_query(now_ms);
    sequence = next_query(now_ms);
  });
  return sequence;
}

uint64_t pacer::query_sent_again(int service, int64_t now_ms) {
  uint64_t sequence = 0;
  locked([&] {
    size_t at = static_cast<size_t>(service);
    if (taken_[at] > 0) {
      --taken_[at];
      --pipe_total_;
    }
    if (late_[at] > 0) {
      --late_[at];
      ++pipe_[at];
      ++pipe_total_;
    }
    sequence = next_query(now_ms);
  });
  return sequence;
}

// A query goes out: its sequence number, and an answer it spends.
uint64_t pacer::next_query(int64_t now_ms) {
  silence_.query_sent(now_ms);
  uint64_t sequence = next_sequence_++;
  if (unspent_answers_ > 0)
    --unspent_answers_;
  answered_.sent(sequence);
  return sequence;
}

void pacer::leave_pipe(size_t service) {
  if (pipe_[service] > 0) {
    --pipe_[service];
    --pipe_total_;
    ++late_[service];
  }
}

void pacer::query_set_aside(int service) {
  locked([&] { leave_pipe(static_cast<size_t>(service)); });
}

void pacer::count_in_epoch(zone_record* zone, uint64_t zone_id, bool sign, bool outcome,
                           int64_t now_ms) {
  epoch_.count(zone, zone_id, sign, outcome);
  if (sign && epoch_.overloaded(zones_, size_)) {
    decrease(now_ms);
    return;
  }
  // (a drop shows when the query sent again in its place is answered, a
  // time-out and a round trip after it: an epoch spans that, however many
  // answers came meanwhile)
  int64_t shows_ms = 2 * all_answers_.timeout_ms(LEAST_RTO_MS, FIRST_RTO_MS);
  if (epoch_.outcomes() < size_ || now_ms - epoch_.start_ms() < shows_ms)
    return;
  epoch_.next(now_ms, true, zones_);
}

// Once for the queries out now: those sent before say nothing of the
// narrower window (RFC 6582).
void pacer::decrease(int64_t now_ms) {
  recovery_sequence_ = next_sequence_;
  epoch_.narrowing(size_, threshold_, zones_);
  if (!fixed_) {
    size_ = std::max(LEAST_WINDOW, std::min(bound_, size_ * DECREASE));
    threshold_ = size_;
    period_base_ = size_;
    note_size();
  }
  epoch_.next(now_ms, false, zones_);
}

bool pacer::query_late(int service, uint64_t zone, uint64_t sequence, bool sent_again,
                       bool silent_already, int64_t now_ms, uint64_t* sign_epoch) {
  bool silent = false;
  locked([&] {
    size_t at = static_cast<size_t>(service);
    leave_pipe(at);
    zone_record* record = zones_.get(zone);
    bool answering = record->verdict == zone_verdict::answering;
    if (!answering) {
      silent = true;
      if (!silent_already)
        ++silent_[at];
    }
    if (!answering && record->verdict != zone_verdict::failed)
      record->verdict = zone_verdict::in_doubt;
    // A late query is no sign while the server answers queries sent after
    // it: its name may be silent, or slow; it is shown dropped once a
    // query sent again in its place is answered. Late in a zone that
    // answers with nothing sent after it answered, a lookup's first query
    // is TCP's time-out: the server dropped all for a while (past a rate).
    // A query sent again is not: its name went unanswered already, and
    // where the server drops all, the first queries sent after it show it.
    bool all_unanswered = latest_answered_ <= sequence;
    bool sign = answering && all_unanswered && !sent_again && sequence >= recovery_sequence_;
    *sign_epoch = sign ? epoch_.number() : 0;
    count_in_epoch(record, zone, sign, true, now_ms);
  });
  return silent;
}

void pacer::query_replied(int service, uint64_t zone, uint64_t sequence, int64_t rtt_ms,
                          reply_code code, int64_t now_ms) {
  (void)service;
  locked([&] {
    silence_.replied(now_ms, out_total_);
    zone_record* record = zones_.get(zone);
    bool was_answering = record->verdict == zone_verdict::answering;
    if (code == reply_code::definite) {
      if (record->rtt.known()) {
        int64_t excess = rtt_ms - record->rtt.least_ms();
        if (round_least_excess_ms_ < 0 || excess < round_least_excess_ms_)
          round_least_excess_ms_ = std::max<int64_t>(0, excess);
        ++round_excess_samples_;
      }
      if (!record->rtt.known())
        first_answers_.add(rtt_ms);
      record->rtt.add(rtt_ms);
      all_answers_.add(rtt_ms);
      if (record->verdict != zone_verdict::answering) {
        if (record->verdict == zone_verdict::in_doubt)
          verdict_came();
        record->verdict = zone_verdict::answering;
      }
      record->failures_in_a_row = 0;
    }
    if (code != reply_code::refused) {
      answered_.answered(sequence);
      ++answers_;
      ++unspent_answers_;
      if (sequence > record->answered_sequence) {
        record->answered_sequence = sequence;
        record->answered_rtt_ms = rtt_ms;
      }
      latest_answered_ = std::max(latest_answered_, sequence);
    }
    // A sign of load, in a zone that answers, of a query sent since the
    // window last narrowed: a refusal.
    bool refused = was_answering && code == reply_code::refused && sequence >= recovery_sequence_;
    if (refused)
      epoch_.count_refusal();
    count_in_epoch(record, zone, refused, true, now_ms);
    // Growth: the server answered, while the window was in use. A drop
    // shows only a time-out after its query was sent: within one the
    // window at most doubles, so that it overshoots what the server takes
    // by twice at most, as TCP's does in the round trip a loss takes to
    // show.
    if (code != reply_code::refused && !fixed_ && 2 * pipe_total_ >= size_) {
      int64_t period = all_answers_.timeout_ms(LEAST_RTO_MS, FIRST_RTO_MS);
      if (now_ms - period_start_ms_ >= period) {
        period_start_ms_ = now_ms;
        period_base_ = size_;
      }
      size_ += size_ < threshold_ ? 1 : 1 / size_;
      size_ = std::min(bound_, std::min(size_, 2 * period_base_));
      note_size();
    }
    if (sequence >= round_end_sequence_)
      end_round(now_ms);
  });
}

void pacer::end_round(int64_t now_ms) {
  (void)now_ms;
  if (!fixed_ && size_ < threshold_ && round_excess_samples_ >= EXCESS_SAMPLES) {
    int64_t eta =
        std::max(ETA_LEAST_MS, std::min(ETA_MOST_MS, all_answers_.least_ms() / ETA_DIVISOR));
    if (round_least_excess_ms_ > eta)
      threshold_ = size_;  // the server queues: slow start ends
  }
  ++round_;
  round_end_sequence_ = next_sequence_;
  round_least_excess_ms_ = -1;
  round_excess_samples_ = 0;
}

void pacer::verdict_came() {
  verdicts_given_.fetch_add(1, std::memory_order_relaxed);
}

void pacer::lookup_ended(int service, uint64_t zone, lookup_outcome outcome, bool late, bool silent,
                         uint64_t sequence, int64_t now_ms) {
  locked([&] {
    size_t at = static_cast<size_t>(service);
    if (silent && silent_[at] > 0) {
      --silent_[at];
      verdict_came();  // (room for a zone held while the silent ones were many)
    }
    if (late && late_[at] > 0) {
      --late_[at];
    } else if (!late && pipe_[at] > 0) {
      --pipe_[at];
      --pipe_total_;
    }
    if (out_total_ > 0)
      --out_total_;
    if (out_total_ == 0)
      silence_.none_out(now_ms, try_ms_);
    zone_record* record = zones_.get(zone);
    if (record->out > 0)
      --record->out;
    // With one try nothing is sent again to show a drop: a lookup of a zone
    // that answers, unanswered, is the sign there is.
    if (tries_ == 1 && outcome == lookup_outcome::unanswered &&
        record->verdict == zone_verdict::answering)
      count_in_epoch(record, zone, sequence >= recovery_sequence_, true, now_ms);
    if (record->verdict == zone_verdict::in_doubt)
      verdict_came();  // (room for another probe)
    if (fixed_ || outcome == lookup_outcome::definite || outcome == lookup_outcome::refused)
      return;
    // (a failure under load, or while the server answers nothing, is the
    // server's, not the zone's)
    if (!zone_lookup_failed(record, probes(), down_now(now_ms), now_ms + VERDICT_KEPT_MS))
      return;
    ++zones_failed_;
    verdict_came();
  });
}

void pacer::query_dropped(int service, uint64_t zone, uint64_t sequence, int64_t now_ms) {
  (void)service;
  locked([&] {
    zone_record* record = zones_.get(zone);
    bool answering = record->verdict == zone_verdict::answering;
    count_in_epoch(record, zone, answering && sequence >= recovery_sequence_, false, now_ms);
  });
}

void pacer::host_refused(int64_t now_ms) {
  locked([&] { silence_.host_refused(now_ms); });
}

bool pacer::down_now(int64_t now_ms) const {
  return silence_.down(now_ms, try_ms_);
}

bool pacer::server_down(int64_t now_ms) {
  bool down = false;
  locked([&] {
    down = down_now(now_ms);
    if (down)
      silence_.seen_down();
  });
  return down;
}

bool pacer::first_to_say_down() {
  bool first = false;
  locked([&] { first = silence_.first_to_say(); });
  return first;
}

void pacer::note_size() {
  int now = static_cast<int>(size_);
  smallest_ = std::min(smallest_, now);
  largest_ = std::max(largest_, now);
}

pacer_counts pacer::counts() {
  pacer_counts counts = {};
  locked([&] {
    counts.window_smallest = smallest_;
    counts.window_largest = largest_;
    counts.window_now = static_cast<int>(size_);
    counts.zones_failed = zones_failed_;
    counts.server_down = silence_.ever_down();
  });
  return counts;
}
