#include "log/pace/pacer.h"

#include <algorithm>

#include "log/pace/pacer_constants.h"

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
      admitted_(static_cast<size_t>(services_)),
      silent_(static_cast<size_t>(services_)),
      answered_(ANSWERS_REMEMBERED),
      arrivals_(ARRIVALS_REMEMBERED_MS) {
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
    // (the hold of a last try's room is undone too: what looked like the
    // server's drops was its slowness, RFC 4015)
    recovery_room_ = 0;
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

bool pacer::zone_answers(uint64_t zone) {
  bool answers = false;
  locked([&] {
    const zone_record* record = zones_.find(zone);
    answers = record && record->verdict == zone_verdict::answering;
  });
  return answers;
}

bool pacer::take_silence_check(uint64_t zone) {
  bool taken = false;
  locked([&] {
    zone_record* record = zones_.get(zone);
    int held = record && record->held_serial == verdicts_given_.load(std::memory_order_relaxed)
                   ? record->held_back
                   : 0;
    taken = record && !record->silence_checked && record->out + held >= LOAD_SHARE;
    if (taken)
      record->silence_checked = true;
  });
  return taken;
}

int pacer::pipe_now() {
  return read(pipe_total_);
}

uint64_t pacer::answers() {
  return read(answers_);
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
    size_t at = static_cast<size_t>(service);
    if (admitted_[at] > 0) {
      --admitted_[at];
      --pipe_total_;
    }
    zone_record* record = zones_.get(zone);
    ++record->out;
    ++pipe_[at];
    ++pipe_total_;
    ++out_total_;
    epoch_.first_query(now_ms);
    sequence = next_query(record, true, now_ms);
  });
  return sequence;
}

uint64_t pacer::query_sent_again(int service, uint64_t zone, bool last, int64_t now_ms) {
  uint64_t sequence = 0;
  locked([&] {
    size_t at = static_cast<size_t>(service);
    if (last && last_tries_granted_ > 0)
      --last_tries_granted_;
    if (taken_[at] > 0) {
      --taken_[at];
      --pipe_total_;
    }
    if (late_[at] > 0) {
      --late_[at];
      ++pipe_[at];
      ++pipe_total_;
    }
    sequence = next_query(zones_.get(zone), false, now_ms);
  });
  return sequence;
}

// A query goes out: its sequence number, and an answer it spends.
uint64_t pacer::next_query(zone_record* zone, bool first, int64_t now_ms) {
  silence_.query_sent(now_ms);
  note_period(now_ms);
  ++period_queries_;
  uint64_t sequence = next_sequence_++;
  rate_.sent(sequence, first && zone->verdict == zone_verdict::answering, answers_, now_ms);
  if (unspent_answers_ > 0)
    --unspent_answers_;
  answered_.sent(sequence);
  return sequence;
}

void pacer::note_period(int64_t now_ms) {
  if (now_ms - socket_period_ms_ < LEAST_RTO_MS)
    return;
  socket_period_ms_ = now_ms;
  period_queries_ = 0;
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

void pacer::look_at_rate(int64_t now_ms) {
  if (fixed_ || now_ms == rate_looked_ms_)
    return;
  rate_looked_ms_ = now_ms;
  rate_.look(now_ms, all_answers_.timeout_ms(LEAST_RTO_MS, FIRST_RTO_MS), arrivals_);
}

// Once for the queries out now: those sent before say nothing of the
// narrower window (RFC 6582).
void pacer::decrease(int64_t now_ms) {
  recovery_sequence_ = next_sequence_;
  epoch_.narrowing(size_, threshold_, zones_);
  if (!fixed_) {
    // (never below what the server's rate keeps in the pipe over a round
    // trip of its answers: past a rate, the rate paces)
    double paced = rate_.per_second() * static_cast<double>(all_answers_.smoothed_ms()) / 1000;
    size_ = std::max(LEAST_WINDOW,
                     std::min(bound_, std::max(size_ * DECREASE, std::min(size_, paced))));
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
    if (rate_.counted(sequence))
      rate_.late(sequence, held_when_sent(sequence), now_ms);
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
    // answers with queries sent after it and none of those answered, a
    // lookup's first query is TCP's time-out: the server dropped all for a
    // while (past a rate). With none sent after it, it shows nothing of
    // the server: a window with few out (a silent name's, a lost one's)
    // would narrow on it, then have fewer out, and more such. A query sent
    // again is no sign either: its name went unanswered already, and where
    // the server drops all, the first queries sent after it show it.
    bool all_unanswered = latest_answered_ <= sequence && sequence + 1 < next_sequence_;
    bool sign = answering && all_unanswered && !sent_again && sequence >= recovery_sequence_;
    *sign_epoch = sign ? epoch_.number() : 0;
    count_in_epoch(record, zone, sign, true, now_ms);
    look_at_rate(now_ms);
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
    if (rate_.counted(sequence))
      rate_.answered(sequence, held_when_sent(sequence), now_ms);
    look_at_rate(now_ms);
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
      arrivals_.add(now_ms, 1);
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
  rate_.round_ended();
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
