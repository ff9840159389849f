// The answers of a run, by address and by name, and the forward check.
//
// An address goes NEW -> (WAITING for a slot) -> ASKING (its reverse
// lookup) -> CHECKING (the forward lookups of its names, in answer order,
// until one holds the address) -> NAME, NONE or TRY_AGAIN. Forward
// answers are kept by name, so that a name shared by many addresses is
// asked once. Both tables bound what they keep and age their answers, so
// that a filter that runs for months asks again.
#include "log/names/name_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "log/cache/cache_file.h"
#include "log/names/host_name.h"
#include "os/clock.h"

namespace {

// How long an answer stands before it is asked again: a name (and a
// forward answer) a week unless told otherwise, a definite "none" a day,
// a temporary failure a minute.
const int64_t NAME_KEPT_MS = 7 * 24 * 3600 * 1000LL;
const int64_t NONE_KEPT_MS = CACHE_FILE_NONE_KEPT_S * 1000;
const int64_t TRY_AGAIN_AFTER_MS = 60 * 1000;

// A lookup that the server refused (at once, as dnsmasq refuses what it
// cannot forward) is asked again this many times at most, each a window
// of answers after it was refused. A loaded server may refuse a few in
// every window, too few to narrow it, and the same again a window later
// (seen through dnsmasq on two busy cores: one ask more lost a hundred
// names of 5,000). One the server failed (SERVFAIL) is not asked again:
// the server has asked the zone's servers already and keeps that answer
// a while. Nor is one that got no answer: the engine has sent its queries
// again within the resolver's time-out already, and asking again would
// stretch the time a lookup may take. Unless the window narrowed on drops
// (queries sent again answered in place of the ones before them, in a
// burst) within twice a lookup's longest wait: its queries were then most likely
// dropped by a server past its limit, which the window had overshot, and
// it is asked again once, a window of answers later. (Not while drops are
// shown: through unbound a few drops now and then show them while a dead
// zone's lookups end unanswered, and a dead zone's name costs the server
// the resolver's tries at most; and the resends of lookups that got no
// answer at all count as no drop, so that the drops look over by the time
// many such lookups end.)
const int MOST_ASKED_AGAIN = 4;
const int MOST_ASKED_AGAIN_UNANSWERED = 1;

bool failed_with(const engine_answer* answer, engine_failure failure) {
  return answer->status == engine_status::try_again && answer->failure == failure;
}

// A temporary failure settled without a lookup: one not made while the
// server answers nothing.
const engine_answer FAILED_FOR_NOW = {engine_status::try_again, 0, nullptr, nullptr,
                                      engine_failure::failed};

// Lookups whose outcomes are weighed together for the warning.
const uint64_t OUTCOMES_A_ROUND = 64;

// A server that has let this many lookups in a row go unanswered, and at
// least a window of them, and answered nothing for a while, is silent:
// this many lookups ask on until it answers; silent for longer, it is
// down, and the lines go on without names (see server_silent).
const uint64_t SILENT_AFTER = 16;
const int64_t SILENT_FOR_MS = 1000;
const int SILENT_PROBES = 4;

// How often the window is told the time when no answer comes: a period
// of its growth by the clock ends no later than this after its time.
const int64_t CLOCK_EVERY_MS = 20;

}  // namespace

name_service::name_service(lookup_engine* engine, int concurrency, bool verify,
                           name_answered answered, void* context, bool fixed_window,
                           shared_window* shared)
    : engine_(engine),
      own_window_(shared ? nullptr
                         : new shared_window(concurrency > 0 ? concurrency : 1, fixed_window, 1)),
      window_(shared ? shared : own_window_.get()),
      verify_(verify),
      answered_(answered),
      context_(context),
      addresses_(random_hash_key()),
      forwards_(random_hash_key()),
      name_kept_ms_(NAME_KEPT_MS),
      clock_ms_(os_clock_ms) {
  if (engine_->sends_again())
    window_->grow_by_the_clock();
}

name_service::~name_service() = default;

name_service_counts name_service::counts() const {
  name_service_counts counts = counts_;
  counts.sent_again = engine_->queries_sent_again();
  counts.sent_needlessly = engine_->queries_sent_needlessly();
  counts.window_smallest = window_->smallest();
  counts.window_largest = window_->largest();
  counts.window_last = window_->size();
  counts.in_flight = in_flight_;
  return counts;
}

// Says once a run, over every service, that the server answers nothing:
// the server's name between `before` and `after`.
void name_service::warn_of_silence(const char* before, const char* after) {
  if (silent_warned_)
    return;
  silent_warned_ = true;
  if (window_->first_to_warn_of_silence())
    fprintf(stderr, "revname-log: %s%s%s\n", before, engine_->server(), after);
}

// What an answer says of the server's load, for the window; in_flight_
// still counts its lookup.
void name_service::note_outcome(const engine_answer* answer) {
  // Most of a run of lookups unanswered: said once, not once a line.
  ++outcomes_;
  bool no_answer = failed_with(answer, engine_failure::no_answer);
  if (failed_with(answer, engine_failure::unreachable)) {
    // Nothing listens where the server should be: said once, and the
    // lines go on without names until it answers.
    unreachable_ = true;
    warn_of_silence("nothing answers at ",
                    " (its host refused the queries); lines go on without names");
  } else if (no_answer) {
    ++recent_unanswered_;
    window_->lookup_unanswered();
    if (server_down())
      warn_of_silence("",
                      " answers no lookup; lines go on without names while a few lookups ask on");
  } else if (answer->status != engine_status::try_again ||
             failed_with(answer, engine_failure::server_failed) ||
             failed_with(answer, engine_failure::refused)) {
    window_->lookup_answered(clock_ms_());  // it is there
    unreachable_ = false;
  }
  if (outcomes_ % OUTCOMES_A_ROUND == 0) {
    // (a round with no answer at all is a server that is down: said apart;
    // over an engine that sends again, only what its resends showed to be
    // drops is load: a dead zone's lookups end unanswered in a row too)
    bool load_shown = !engine_->sends_again() || window_->drops_shown();
    if (!warned_ && load_shown && recent_unanswered_ * 2 > OUTCOMES_A_ROUND &&
        recent_unanswered_ < OUTCOMES_A_ROUND) {
      warned_ = true;
      if (window_->first_to_warn_of_load())
        fprintf(stderr,
                "revname-log: most lookups get no answer in time from %s; if it limits a "
                "client's queries, try --rate N (queries a second)\n",
                engine_->server());
    }
    recent_unanswered_ = 0;
  }
  if (answer->status != engine_status::try_again) {
    window_->answered(clock_ms_());
  } else if (answer->failure == engine_failure::no_answer) {
    ++counts_.unanswered;
    // An engine that sends late queries again has said already which of
    // them the server dropped: a lookup that no query of which was
    // answered, while others are, is its name's or its zone's (dead
    // zones, far ones), and says nothing of the server's load. Without
    // such an engine a time-out is all there is to go by.
    if (!engine_->sends_again())
      window_->lost();
  } else if (answer->failure == engine_failure::refused) {
    // (a refusal is the server's limit; a SERVFAIL is a zone's fault, and
    // leaves the window where it was)
    window_->refused();
  }
}

void name_service::lookup_sent() {
  ++in_flight_;
  window_->lookup_sent();
}

void name_service::lookup_ended() {
  --in_flight_;
  window_->lookup_ended();
}

void name_service::bound(size_t most_entries) {
  most_entries_ = most_entries;
  counts_.evicted += addresses_.keep_within(most_entries_);
  counts_.evicted += forwards_.keep_within(most_entries_);
}

void name_service::keep_names(int64_t milliseconds) {
  name_kept_ms_ = milliseconds > 0 ? milliseconds : 1;
}

void name_service::use_file(cache_file* file, int64_t now_s) {
  file_ = file;
  file_base_s_ = now_s;
  file_base_ms_ = clock_ms_();
}

void name_service::close_file() {
  if (file_)
    cache_file_close(file_, file_time_s(clock_ms_()));
  file_ = nullptr;
}

void name_service::use_clock(int64_t (*clock_ms)()) {
  clock_ms_ = clock_ms;
}

// The time for the file, in seconds since 1970, as the service's clock
// has gone on since the file was given.
int64_t name_service::file_time_s(int64_t clock_ms) const {
  return file_base_s_ + (clock_ms - file_base_ms_) / 1000;
}

int64_t name_service::kept_ms(int state) const {
  return state == STATE_NAME   ? name_kept_ms_
         : state == STATE_NONE ? NONE_KEPT_MS
                               : TRY_AGAIN_AFTER_MS;
}

// A check record for an entry that is asked: a spare one, with its room,
// when there is one.
name_check* name_service::new_check(address_entry* entry) {
  name_check* check;
  if (spare_checks_.empty()) {
    checks_.emplace_back(new name_check);
    check = checks_.back().get();
  } else {
    check = spare_checks_.back();
    spare_checks_.pop_back();
    check->names.clear();
    check->at = 0;
    check->try_again = false;
    check->asked_again = 0;
    check->next = nullptr;
  }
  check->service = this;
  check->entry = entry;
  check->waiters = nullptr;
  return check;
}

// Gives an address its answer and hands it to every request waiting; an
// answer from the file stands for the time it has left there, one from
// the engine goes into the file unless it is a temporary failure.
void name_service::settle(address_entry* entry, int state, const char* name,
                          int64_t from_file_left_ms) {
  name_request* request;
  if (name_check* check = entry->end_waiting(&request))
    spare_checks_.push_back(check);
  entry->state = static_cast<unsigned char>(state);
  if (state == STATE_NAME && !entry->keep_name(name))
    entry->state = STATE_TRY_AGAIN;  // no memory: asked again later
  if (entry->state == STATE_TRY_AGAIN)
    ++counts_.failed;
  int64_t now = clock_ms_();
  if (file_ && from_file_left_ms < 0 && entry->state != STATE_TRY_AGAIN)
    cache_file_keep(file_, file_time_s(now), now, entry->address, entry->length, verify_,
                    entry->kept_name());
  addresses_.settle(entry,
                    now + (from_file_left_ms >= 0 ? from_file_left_ms : kept_ms(entry->state)));
  --unanswered_;
  const char* shown = entry->kept_name();
  bool failed = entry->state == STATE_TRY_AGAIN;
  while (request) {
    name_request* next = request->next;
    request->failed = failed;
    answered_(context_, request, shown);
    request = next;
  }
  counts_.evicted += addresses_.keep_within(most_entries_);
}

// Goes on with an address's names from check->at: settles it when a name
// holds it or none is left, or waits for the next forward answer. The
// answer that has just come is used whatever its age: asked again, it
// could age before its use for ever.
void name_service::go_on_checking(name_check* check, const forward_entry* just_answered) {
  address_entry* address = check->entry;
  for (; check->at < check->names.size(); ++check->at) {
    const std::string& name = check->names[check->at];
    if (name.empty())
      continue;
    bool made = false;
    forward_entry* entry = forwards_.find_or_add(
        {name.c_str(), address->length},
        [&] { return forward_entry::make(name.c_str(), address->length); }, &made);
    if (!entry) {
      check->try_again = true;
      continue;
    }
    if (entry != just_answered && is_settled(entry->state) && clock_ms_() >= entry->expires_ms) {
      forwards_.unsettle(entry);  // aged: asked again
      entry->forget_addresses();
    }
    if (entry->state == STATE_NEW) {
      entry->state = STATE_ASKING;
      check->next = nullptr;
      entry->wait(check);
      send_forward(entry);
      return;
    }
    if (entry->state == STATE_ASKING) {
      check->next = entry->waiters();
      entry->wait(check);
      return;
    }
    forwards_.touch(entry);
    if (entry->state == STATE_TRY_AGAIN) {
      check->try_again = true;
      continue;
    }
    ++counts_.names_checked;
    if (entry->state == STATE_NAME && entry->holds(address->address)) {
      settle(address, STATE_NAME, name.c_str());
      return;
    }
    ++counts_.names_refused;
  }
  settle(address, check->try_again ? STATE_TRY_AGAIN : STATE_NONE, nullptr);
}

void name_service::forward_answered(void* context, const engine_answer* answer) {
  forward_entry* entry = static_cast<forward_entry*>(context);
  name_check* waiters = entry->waiters();
  name_service* service = waiters->service;  // the one that asked waits first
  service->note_outcome(answer);
  if (service->may_ask_again(answer, entry->asked_again)) {
    ++entry->asked_again;
    service->lookup_ended();
    service->forward_again_.push_back({entry, service->outcomes_});
    service->start_waiting();
    return;
  }
  entry->asked_again = 0;
  entry->wait(nullptr);
  if (answer->status == engine_status::found && answer->count > 0) {
    entry->keep_addresses(answer->addresses, answer->count);
  } else if (answer->status == engine_status::try_again) {
    entry->state = STATE_TRY_AGAIN;
    ++service->counts_.failed;
  } else {
    entry->state = STATE_NONE;
  }
  service->forwards_.settle(entry, service->clock_ms_() + service->kept_ms(entry->state));
  service->lookup_ended();
  while (waiters) {
    name_check* next = waiters->next;
    service->go_on_checking(waiters, entry);
    waiters = next;
  }
  // Only now, when no check still looks for it, may this one go too.
  service->counts_.evicted += service->forwards_.keep_within(service->most_entries_);
  service->start_waiting();
}

void name_service::reverse_answered(void* context, const engine_answer* answer) {
  address_entry* entry = static_cast<address_entry*>(context);
  name_check* check = entry->pending();
  name_service* service = check->service;
  service->note_outcome(answer);
  service->lookup_ended();
  if (service->may_ask_again(answer, check->asked_again)) {
    ++check->asked_again;
    service->reverse_again_.push_back({entry, service->outcomes_});
    service->start_waiting();
    return;
  }
  if (answer->status == engine_status::found && answer->count > 0) {
    // Only names of the form of host names go on, a final dot dropped;
    // unchecked, the first name alone.
    int given = service->verify_ ? answer->count : 1;
    check->names.clear();
    for (int i = 0; i < given; ++i) {
      size_t length = host_name_length(answer->names[i]);
      if (length)
        check->names.emplace_back(answer->names[i], length);
      else
        ++service->counts_.not_host_names;
    }
    if (check->names.empty()) {
      service->settle(entry, STATE_NONE, nullptr);
    } else if (!service->verify_) {
      service->settle(entry, STATE_NAME, check->names[0].c_str());
    } else {
      entry->state = STATE_CHECKING;
      service->go_on_checking(check);
    }
  } else {
    service->settle(
        entry, answer->status == engine_status::try_again ? STATE_TRY_AGAIN : STATE_NONE, nullptr);
  }
  service->start_waiting();
}

void name_service::ask_reverse(address_entry* entry) {
  entry->ask_with(new_check(entry));
  send_reverse(entry);
}

void name_service::send_reverse(address_entry* entry) {
  lookup_sent();
  ++counts_.reverse_lookups;
  rate_.spend(1);
  engine_->ask_reverse(entry->address, entry->length, reverse_answered, entry);
}

void name_service::send_forward(forward_entry* entry) {
  lookup_sent();
  ++counts_.forward_lookups;
  rate_.spend(1);
  engine_->ask_forward(entry->name(), entry->length, forward_answered, entry);
}

bool name_service::silent_for(int64_t least_ms) const {
  // (counted over every thread: one thread's share of the lookups in a
  // row says less than the window's, and a loaded server drops bursts)
  // (and only when nothing at all was answered for a while: lookups of a
  // dead zone, parked in the window, end in a row while the others are
  // answered)
  uint64_t in_a_row = window_->unanswered_in_a_row();
  return in_a_row >= SILENT_AFTER && in_a_row >= static_cast<uint64_t>(window_->size()) &&
         clock_ms_() - window_->last_answer_ms() >= least_ms;
}

// A window of lookups in a row unanswered, and no answer for half as long
// as a lookup may wait: only a few probes ask on. The lookups that ended
// so may all be a dead zone's that filled the window while a swamped
// server dropped the rest, as unbound behind dead zones did.
bool name_service::server_silent() const {
  return silent_for(std::max(SILENT_FOR_MS, engine_->longest_wait_ms() / 2));
}

// And the probes unanswered too (no answer for a lookup's wait since the
// server fell silent): the server is down, and the lines go on without
// names. A server that has answered nothing at all is down at once.
bool name_service::server_down() const {
  return unreachable_ ||
         silent_for(std::max(2 * SILENT_FOR_MS, engine_->longest_wait_ms() * 3 / 2));
}

bool name_service::has_room() const {
  return in_flight_ < (server_silent() ? SILENT_PROBES : window_->share()) &&
         engine_->resends_waiting() == 0;
}

bool name_service::may_ask_again(const engine_answer* answer, int asked) const {
  if (failed_with(answer, engine_failure::refused))
    return asked < MOST_ASKED_AGAIN;
  if (!failed_with(answer, engine_failure::no_answer) || asked >= MOST_ASKED_AGAIN_UNANSWERED)
    return false;
  // (the clock read only here, not for every answer) Narrowed within the
  // lookup's life, or within a lookup's wait before it began, while the
  // server was still past its limit.
  int64_t narrowed = window_->narrowed_on_drops_ms();
  return narrowed > OS_LONG_AGO_MS && clock_ms_() - narrowed <= 2 * engine_->longest_wait_ms();
}

bool name_service::may_send() {
  return has_room() && (!rate_.limited() || rate_.allows(clock_ms_()));
}

void name_service::limit_rate(long per_second) {
  rate_.limit(per_second, clock_ms_());
}

// Whether the oldest lookup of `again` is due to be asked again: a window
// of answers has come since it failed (the window has had time to follow
// the server), or nothing else waits.
template <typename Entry>
bool name_service::due_again(const std::deque<failed_lookup<Entry>>& again) const {
  return !again.empty() &&
         (waiting_.empty() ||
          outcomes_ >= again.front().since + static_cast<uint64_t>(window_->share()));
}

// Asks again the failed lookups that are due, first of all: they have
// waited a window of answers already.
void name_service::send_due_again() {
  while (due_again(forward_again_) && may_send()) {
    forward_entry* entry = forward_again_.front().entry;
    forward_again_.pop_front();
    send_forward(entry);
  }
  while (due_again(reverse_again_) && may_send()) {
    address_entry* entry = reverse_again_.front().entry;
    reverse_again_.pop_front();
    send_reverse(entry);
  }
}

void name_service::start_waiting() {
  // An answer settled from here starts waiting lookups itself: the loops
  // below go on with them instead, with no call within a call.
  if (starting_)
    return;
  starting_ = true;
  send_due_again();
  while (!waiting_.empty() && may_send()) {
    address_entry* entry = waiting_.front();
    waiting_.pop_front();
    ask_reverse(entry);
  }
  while (!waiting_.empty() && server_down()) {
    address_entry* entry = waiting_.front();
    waiting_.pop_front();
    entry->ask_with(new_check(entry));
    lookup_sent();  // answered as if its lookup ended now
    ++counts_.not_asked;
    reverse_answered(entry, &FAILED_FOR_NOW);
  }
  send_due_again();
  starting_ = false;
}

void name_service::ask(name_request* request) {
  ++counts_.asked;
  int length = request->length == 16 ? 16 : 4;
  bool made = false;
  address_entry* entry = addresses_.find_or_add(
      {request->address, length},
      [&] {
        answer_table<address_entry>::owned made_entry(new (std::nothrow) address_entry);
        if (made_entry) {
          memcpy(made_entry->address, request->address, static_cast<size_t>(length));
          made_entry->length = static_cast<unsigned char>(length);
        }
        return made_entry;
      },
      &made);
  if (!entry) {
    ++counts_.failed;  // no memory: no name this time
    request->failed = true;
    answered_(context_, request, nullptr);
    return;
  }
  bool settled = is_settled(entry->state);
  bool stale = settled && clock_ms_() >= entry->expires_ms;
  if (settled && !stale) {
    ++counts_.from_cache;
    addresses_.touch(entry);
    request->failed = entry->state == STATE_TRY_AGAIN;
    answered_(context_, request, entry->kept_name());
    return;
  }
  if (stale) {
    // Aged: asked again, out of the order of use while it is.
    addresses_.unsettle(entry);
    entry->forget_name();
  }
  if (entry->state != STATE_NEW) {
    ++counts_.from_cache;  // asked already: waits for that answer
    request->next = entry->waiters();
    entry->waiters() = request;
    return;
  }
  request->next = nullptr;
  entry->waiters() = request;
  ++unanswered_;
  if (hosts_) {
    // A name the user gave stands unchecked, and stays out of the file;
    // but it is held to the form of a host name as any other is (hosts
    // files are written from DHCP leases, whose names the clients chose):
    // one that breaks it is passed over.
    auto found = hosts_->names.find(
        std::string(reinterpret_cast<const char*>(entry->address), entry->length));
    size_t length = found != hosts_->names.end() ? host_name_length(found->second.c_str()) : 0;
    if (length) {
      ++counts_.from_hosts;
      std::string name(found->second, 0, length);
      settle(entry, STATE_NAME, name.c_str(), name_kept_ms_);
      return;
    }
    if (found != hosts_->names.end())
      ++counts_.not_host_names;
  }
  const char* kept_name;
  int64_t left_s;
  if (file_ && cache_file_find(file_, file_time_s(clock_ms_()), entry->address, entry->length,
                               verify_, &kept_name, &left_s)) {
    // A name edited into the file is held to the same form as any other:
    // one that breaks it is not used, and the address is asked again.
    size_t length = kept_name ? host_name_length(kept_name) : 0;
    if (!kept_name) {
      ++counts_.from_file;
      settle(entry, STATE_NONE, nullptr, left_s * 1000);
      return;
    }
    if (length) {
      ++counts_.from_file;
      std::string name(kept_name, length);
      settle(entry, STATE_NAME, name.c_str(), left_s * 1000);
      return;
    }
    ++counts_.not_host_names;
  }
  if (waiting_.empty() && may_send()) {
    ask_reverse(entry);
  } else {
    entry->state = STATE_WAITING;
    waiting_.push_back(entry);
    if (server_down())
      start_waiting();
  }
}

void name_service::abandon() {
  abandoned_ = true;
  std::vector<name_request*> waiting;
  addresses_.for_each([&](address_entry* entry) {
    if (is_settled(entry->state) || entry->state == STATE_NEW)
      return;
    name_request* request;
    if (name_check* check = entry->end_waiting(&request))
      spare_checks_.push_back(check);
    entry->state = STATE_NEW;
    for (; request; request = request->next)
      waiting.push_back(request);
  });
  waiting_.clear();
  reverse_again_.clear();
  forward_again_.clear();
  unanswered_ = 0;
  for (name_request* request : waiting) {
    request->failed = true;  // never answered: a failure for now
    answered_(context_, request, nullptr);
  }
}

void name_service::run(int64_t wait_ms) {
  if (abandoned_)
    return;
  // Answers queued for the file are written within a second or so, even
  // while nothing else happens (tail -f); and no read of the file stays
  // open while the engine waits.
  if (file_) {
    int64_t now = clock_ms_();
    cache_file_write(file_, now, false);
    int64_t due = cache_file_due_ms(file_, now);
    if (due >= 0 && (wait_ms < 0 || due < wait_ms))
      wait_ms = due;
  }
  // Lookups held back by the rate alone go out when their token is due.
  bool held_back = !waiting_.empty() || due_again(reverse_again_) || due_again(forward_again_);
  if (rate_.limited() && held_back && has_room()) {
    int64_t due = rate_.wait_ms(clock_ms_());
    if (wait_ms < 0 || due < wait_ms)
      wait_ms = due;
  }
  // (by the clock, the window may grow at a period's end though no answer
  // came: lookups waiting for room look again once the window has been
  // told the time then; a run that does not wait has nothing to bound)
  if (!waiting_.empty() && wait_ms != 0) {
    int64_t now = clock_ms_();
    int64_t left = window_->period_left_ms(now);
    int64_t told_next = clock_seen_ms_ + CLOCK_EVERY_MS - now;
    if (left >= 0 && left < told_next)
      left = told_next;
    if (left >= 0 && (wait_ms < 0 || left < wait_ms))
      wait_ms = left;
  }
  engine_->limit_queries_out(window_->share());
  engine_->send_past_tries(window_->drops_shown());
  engine_->run(wait_ms);
  // What the queries sent again showed: whether the server drops queries.
  uint64_t for_drops = engine_->resends_answered_for_drops();
  uint64_t not_for_drops = engine_->resends_not_for_drops();
  int64_t now = clock_ms_();
  if (for_drops > for_drops_seen_ || not_for_drops > not_for_drops_seen_) {
    window_->resends_settled(static_cast<int>(for_drops - for_drops_seen_),
                             static_cast<int>(not_for_drops - not_for_drops_seen_));
    if (for_drops > for_drops_seen_)
      window_->dropped(static_cast<int>(for_drops - for_drops_seen_),
                       engine_->newest_dropped_sent_ms(), now);
    for_drops_seen_ = for_drops;
    not_for_drops_seen_ = not_for_drops;
  }
  uint64_t gone_late = engine_->queries_gone_late();
  if (gone_late > gone_late_seen_) {
    window_->late(static_cast<int>(gone_late - gone_late_seen_), engine_->newest_late_sent_ms(),
                  now);
    gone_late_seen_ = gone_late;
  }
  int overdue = engine_->lookups_overdue();
  if (overdue != overdue_seen_) {
    window_->overdue_changed(overdue - overdue_seen_);
    overdue_seen_ = overdue;
  }
  // (every so often: answers tell it the time themselves, and the window
  // is shared by the services' threads)
  if (now - clock_seen_ms_ >= CLOCK_EVERY_MS) {
    clock_seen_ms_ = now;
    window_->clock_passed(now);
  }
  // Queries sent again count against the rate.
  uint64_t sent_again = engine_->queries_sent_again();
  if (sent_again > sent_again_seen_) {
    rate_.spend(sent_again - sent_again_seen_);
    sent_again_seen_ = sent_again;
  }
  start_waiting();
}

// Adds the counts of one more name service (the window's figures are the
// same in every service of a run).
void add_name_service_counts(name_service_counts* sum, const name_service_counts& more) {
  uint64_t name_service_counts::*const totals[] = {
      &name_service_counts::asked,           &name_service_counts::from_cache,
      &name_service_counts::from_file,       &name_service_counts::from_hosts,
      &name_service_counts::reverse_lookups, &name_service_counts::forward_lookups,
      &name_service_counts::names_checked,   &name_service_counts::names_refused,
      &name_service_counts::not_host_names,  &name_service_counts::failed,
      &name_service_counts::evicted,         &name_service_counts::unanswered,
      &name_service_counts::sent_again,      &name_service_counts::sent_needlessly,
      &name_service_counts::not_asked,
  };
  for (uint64_t name_service_counts::*total : totals)
    sum->*total += more.*total;
  sum->in_flight += more.in_flight;
  if (more.window_largest == 0)
    return;  // (counts of a service that has published none yet)
  sum->window_smallest = more.window_smallest;
  sum->window_largest = more.window_largest;
  sum->window_last = more.window_last;
}
