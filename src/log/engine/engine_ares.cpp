// The c-ares engine: one channel, owned by the thread that runs the
// engine, with many queries in flight over one socket per name server.
//
// c-ares reads the name servers of resolv.conf and the order of the hosts
// file and DNS (its "lookup" line, or the hosts: line of nsswitch.conf);
// on Windows the servers of the system's network settings. The time-out
// and attempts, which c-ares 1.18 does not read there, are the system
// resolver's own reading of them (os_resolver_timing). Queries are made with
// ares_query and read from their raw bytes, so that a time-out or a
// server failure stays apart from a definite "no name" (c-ares's own host
// lookups report both as "not found") and a name with odd bytes reaches
// the caller to be cleaned. The hosts file is read once, at the start.
#include <ares.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <queue>
#include <string>
#include <vector>

#include "log/engine/dns_answer.h"
#include "log/engine/engine.h"
#include "log/engine/engine_ares.h"
#include "log/engine/hosts_file.h"
#include "net/address_text.h"
#include "os/clock.h"
#include "os/lookups.h"
#include "os/network.h"
#include "os/poller.h"

namespace {

const int CLASS_IN = 1;

// The name servers a channel asks.
int server_count(ares_channel channel) {
  ares_addr_node* servers = nullptr;
  if (ares_get_servers(channel, &servers) != ARES_SUCCESS)
    return 0;
  int count = 0;
  for (ares_addr_node* server = servers; server; server = server->next)
    ++count;
  ares_free_data(servers);
  return count;
}

// A burst of answers must fit in the socket's receive buffer, or those
// past it are lost and cost a whole retry time-out. The kernel caps what
// is asked at its net.core.rmem_max and then doubles it for its own
// bookkeeping; a small answer takes about 1 KiB of it.
const int RECEIVE_BUFFER_PER_LOOKUP = 1024;
const int SMALLEST_RECEIVE_BUFFER = 4 * 1024 * 1024;
// Lookups in flight by default at most: beyond this, a log of distinct
// clients gains nothing more here.
const int MOST_DEFAULT_CONCURRENCY = 10000;

// The receive buffer asked for a socket that may hold the answers of
// `concurrency` lookups at once.
long asked_receive_buffer(int concurrency) {
  return std::max<long>(SMALLEST_RECEIVE_BUFFER,
                        static_cast<long>(concurrency) * RECEIVE_BUFFER_PER_LOOKUP);
}

class ares_engine;

// A lookup's queries at most: the first and those sent again.
const int MOST_SENDS = 6;
struct engine_query;

// One of a lookup's queries, as c-ares hands it back.
struct query_send {
  engine_query* query;
  int index;  // 0 for the first
};

// One lookup, from its ask until its answer is handed out.
struct engine_query {
  ares_engine* engine;
  engine_done done;
  void* context;
  int type;  // DNS_TYPE_PTR, _A or _AAAA
  unsigned char address[16];
  int length;
  std::string name;        // forward: the name asked for
  const char* next_way;    // the next of the lookup order to try
  bool try_again;          // a way failed for now
  engine_failure failure;  // why it is to be tried again
  engine_status status;
  // Its queries over DNS: the first sent and any sent again when the answer
  // was late, each answered (or given up) by c-ares on its own, and told
  // apart by the send it was (so that an answer's round trip is measured
  // from its own query, and a query sent again needlessly is known).
  int queries_out;
  int sent_again;
  int64_t sent_ms[MOST_SENDS];  // the first, then each sent again (the last: sent_again)
  query_send sends[MOST_SENDS];
  unsigned generation;  // moves on each use, so that a stale timer is known
  bool live;            // its last query is out and not late yet (counted in live_out_)
  bool overdue;         // out far longer than most answers take (counted in overdue_)
  bool finished;        // its answer is decided (ready, or handed out)
  bool handed;          // handed out: reused once no query of it is out
  dns_records records;
};

// When a query is due to be sent again if its answer has not come.
struct resend_timer {
  int64_t due_ms;
  engine_query* query;
  unsigned generation;
  bool at_try_end = false;  // the end of the lookup's first try, not a resend
  bool operator<(const resend_timer& other) const {
    return due_ms > other.due_ms;  // the soonest first in a priority queue
  }
  // Whether its lookup has ended, or its query was reused, since it was set.
  bool stale() const {
    return query->generation != generation || query->finished;
  }
};

// A query unanswered after a few round trips is sent again, well before
// the resolver's time-out, which a dropped query would cost otherwise,
// while within the resolver's first try: these are the lookup's tries, in
// place of c-ares's own and no more of them (a dead zone costs the server
// the resolver's tries a name, as any client of it would) unless the
// server is shown dropping queries, when a resend is what recovers each
// drop; each query waits as long as all of c-ares's tries would have (so
// that a far zone's slow answer still counts). The wait is the
// smoothed round trip and four times its deviation (RFC 6298's rule, each
// round trip measured from the query that was answered), between these
// bounds, doubling for each query sent again: the least is well above a
// loaded machine's scheduling delays, as TCP's is (Linux keeps 200 ms). A
// late query waits to be sent again while the queries out fill the window.
const int64_t FIRST_RESEND_MS = 1000;  // before any round trip is known, as TCP waits
const int64_t SOONEST_RESEND_MS = 200;
const int MOST_SENT_AGAIN = MOST_SENDS - 1;
// A lookup is overdue once out this many times the median round trip
// (this long at least, above a loaded machine's scheduling delays): most
// answers have come by then, and those that have not are a dead zone's,
// a dropped query's or a far zone's, long before any is late.
const int64_t OVERDUE_FACTOR = 4;
const int64_t OVERDUE_LEAST_MS = 100;
// Answers from many zones do not spread as TCP's round trips do: most come
// from a cache at once, a few from far zones in tenfold the time, so the
// smoothed mean and deviation, led by the many, call the few late. The
// wait is also at least TAIL_FACTOR times a high percentile of the latest
// round trips, found again every TAIL_EVERY samples (a partial sort of
// TAIL_SAMPLES numbers), and on each of the first ones. Twice it: where
// the forward lookups come back at once, they pull it down to about the
// reverse ones' 98th, and at one and a half times it a log-normal tail's
// slow answers were asked again more often than adnslogres asks them
// (bench/README.md).
const size_t TAIL_SAMPLES = 256;
const size_t TAIL_EVERY = 32;
const double TAIL_PERCENTILE = 0.99;
const double TAIL_FACTOR = 2;

class ares_engine : public lookup_engine {
 public:
  ares_engine(std::unique_ptr<socket_layer> sockets, const char* hosts_path,
              const engine_settings& settings)
      : sockets_(std::move(sockets)), hosts_path_(hosts_path), settings_(settings) {}
  ~ares_engine() override;

  const char* name() const override {
    return "c-ares";
  }
  bool start(int concurrency) override;
  void ask_reverse(const unsigned char* address, int length, engine_done done,
                   void* context) override;
  void ask_forward(const char* name, int length, engine_done done, void* context) override;
  void run(int64_t wait_ms) override;
  void wake() override;
  int default_concurrency() override;
  void limit_queries_out(int most) override {
    most_out_ = most;
  }
  void send_past_tries(bool allowed) override {
    past_tries_allowed_ = allowed;
  }

 private:
  static void watch_socket(void* self, ares_socket_t fd, int read, int write);
  static void dns_answered(void* argument, int status, int, unsigned char* packet, int length);
  // A definite answer came to query number `index` of a lookup.
  void note_answer(engine_query* query, int index, int64_t now);
  engine_query* new_query(int type, int length, engine_done done, void* context);
  void finish(engine_query* query, engine_status status);
  // Ends a lookup unanswered at its first try's end (or once its last
  // query is late), where the server is shown dropping queries: its
  // queries were most likely all dropped, and the rest of its wait would
  // hold its room in the window for nothing while the server, back under
  // its limit, answers others at once. (Not counted as a dead zone's: it
  // was not let wait out its tries.)
  void give_up(engine_query* query);
  void next_way(engine_query* query);
  void hand_out_ready();
  void send_query(engine_query* query);
  void resend_late(int64_t now);
  int64_t resend_wait_ms(const engine_query* query) const;
  void note_round_trip(int64_t sample_ms);
  void recycle(engine_query* query);
  void count_overdue(int64_t now);
  // Whether at_ms is within the resolver's first try of a lookup, within
  // which its queries are sent again.
  bool within_first_try(const engine_query* query, int64_t at_ms) const {
    return at_ms < query->sent_ms[0] + try_ms_;
  }
  // Whether a late lookup has used the resolver's tries while the server
  // is not shown dropping queries: it is held, not sent again.
  bool held_past_tries(const engine_query* query) const {
    return query->sent_again >= most_sent_again_ && !past_tries_allowed_;
  }

  std::unique_ptr<socket_layer> sockets_;
  std::string hosts_path_;
  engine_settings settings_;
  ares_channel channel_ = nullptr;
  bool library_started_ = false;
  hosts_table hosts_;
  char lookup_order_[8] = "fb";  // 'f' the hosts file, 'b' DNS
  socket_poller poller_;
  std::vector<watched_socket> watched_, ready_sockets_;
  // Answers ready to be handed out by the next run, and the round being
  // handed out (a done may ask again, and so add to ready_).
  std::vector<engine_query*> ready_, round_;
  std::vector<const char*> names_;
  // Every query made, and the spare ones kept for reuse with the room
  // their texts had.
  std::vector<std::unique_ptr<engine_query>> queries_;
  std::vector<engine_query*> spare_;
  std::priority_queue<resend_timer> timers_;
  // Late queries waiting for room to be sent again, in the order they
  // became late; queries out and not late, and how many may be.
  std::deque<resend_timer> late_;
  // Late queries whose lookups have used the resolver's tries, held while
  // the server is not shown dropping queries, in the order they became late.
  std::deque<resend_timer> past_tries_;
  bool past_tries_allowed_ = false;
  int live_out_ = 0, most_out_ = std::numeric_limits<int>::max();
  int resend_credit_ = 0;    // answers since late queries began to wait
  int try_ms_ = 5000;        // the resolver's first try, within which queries are sent again
  int most_sent_again_ = 0;  // the resolver's tries after the first
  int64_t longest_wait_ms_ = 5000;
  // (a round trip on loopback may well measure 0 ms: known apart)
  bool rtt_known_ = false;
  double smoothed_rtt_ms_ = 0, rtt_deviation_ms_ = 0;
  // The latest round trips (a ring once full), and the wait their tail asks.
  std::vector<int64_t> round_trips_, tail_scratch_;
  size_t round_trips_seen_ = 0;
  int64_t tail_wait_ms_ = 0, median_ms_ = 0;
  // Each lookup's first query (its due_ms: when it was sent), in the order
  // sent, until it is overdue or its lookup ended; the lookups out overdue.
  std::deque<resend_timer> first_sends_;
  int overdue_ = 0;
  uint64_t sent_again_ = 0, sent_needlessly_ = 0, for_drops_ = 0, not_for_drops_ = 0;
  uint64_t gone_late_ = 0;
  int64_t newest_dropped_sent_ms_ = 0, newest_late_sent_ms_ = 0;
  char server_[64] = "the name server";
  bool codes_read_here_ = false;  // ARES_FLAG_NOCHECKRESP: one server

 public:
  bool sends_again() const override {
    return most_sent_again_ > 0;
  }
  uint64_t queries_sent_again() const override {
    return sent_again_;
  }
  uint64_t queries_gone_late() const override {
    return gone_late_;
  }
  int64_t newest_late_sent_ms() const override {
    return newest_late_sent_ms_;
  }
  int resends_waiting() const override {
    return static_cast<int>(late_.size());
  }
  int lookups_overdue() const override {
    return overdue_;
  }
  int64_t newest_dropped_sent_ms() const override {
    return newest_dropped_sent_ms_;
  }
  uint64_t queries_sent_needlessly() const override {
    return sent_needlessly_;
  }
  uint64_t resends_answered_for_drops() const override {
    return for_drops_;
  }
  int64_t longest_wait_ms() const override {
    return longest_wait_ms_;
  }
  uint64_t resends_not_for_drops() const override {
    return not_for_drops_;
  }
  const char* server() const override {
    return server_;
  }
};

// c-ares calls these with the socket layer as its user data.
ares_socket_t open_socket(int domain, int type, int protocol, void* layer) {
  return static_cast<socket_layer*>(layer)->open(domain, type, protocol);
}

int close_socket(ares_socket_t fd, void* layer) {
  return static_cast<socket_layer*>(layer)->close(fd);
}

int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* layer) {
  return static_cast<socket_layer*>(layer)->connect(fd, address, length);
}

ares_ssize_t receive_from(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                          ares_socklen_t* from_length, void* layer) {
  return static_cast<socket_layer*>(layer)->receive_from(fd, buffer, size, flags, from,
                                                         from_length);
}

ares_ssize_t send_pieces(ares_socket_t fd, const iovec* pieces, int count, void* layer) {
  return static_cast<socket_layer*>(layer)->send(fd, pieces, count);
}

const ares_socket_functions layer_functions = {open_socket, close_socket, connect_socket,
                                               receive_from, send_pieces};

ares_engine::~ares_engine() {
  if (channel_)
    ares_destroy(channel_);  // its queries end as ARES_EDESTRUCTION, handed to no one
  if (library_started_)
    ares_library_cleanup();
}

void ares_engine::watch_socket(void* self, ares_socket_t fd, int read, int write) {
  std::vector<watched_socket>& watched = static_cast<ares_engine*>(self)->watched_;
  for (size_t i = 0; i < watched.size(); ++i) {
    if (watched[i].fd == static_cast<socket_handle>(fd)) {
      if (!read && !write) {
        watched[i] = watched.back();
        watched.pop_back();
      } else {
        watched[i].read = read;
        watched[i].write = write;
      }
      return;
    }
  }
  if (read || write)
    watched.push_back({static_cast<socket_handle>(fd), read != 0, write != 0});
}

void ares_engine::finish(engine_query* query, engine_status status) {
  if (query->live) {
    query->live = false;
    --live_out_;
  }
  if (query->overdue) {
    query->overdue = false;
    --overdue_;
  }
  query->status = status;
  query->finished = true;
  ready_.push_back(query);
}

void ares_engine::recycle(engine_query* query) {
  if (query->handed && query->queries_out == 0)
    spare_.push_back(query);
}

void ares_engine::note_round_trip(int64_t sample_ms) {
  if (round_trips_.size() < TAIL_SAMPLES)
    round_trips_.push_back(sample_ms);
  else
    round_trips_[round_trips_seen_ % TAIL_SAMPLES] = sample_ms;
  ++round_trips_seen_;
  if (round_trips_seen_ <= TAIL_EVERY || round_trips_seen_ % TAIL_EVERY == 0) {
    tail_scratch_ = round_trips_;
    size_t at =
        static_cast<size_t>(TAIL_PERCENTILE * static_cast<double>(tail_scratch_.size() - 1));
    std::nth_element(tail_scratch_.begin(), tail_scratch_.begin() + static_cast<long>(at),
                     tail_scratch_.end());
    tail_wait_ms_ = static_cast<int64_t>(TAIL_FACTOR * static_cast<double>(tail_scratch_[at])) + 1;
    size_t middle = tail_scratch_.size() / 2;
    std::nth_element(tail_scratch_.begin(), tail_scratch_.begin() + static_cast<long>(middle),
                     tail_scratch_.end());
    median_ms_ = tail_scratch_[middle];
  }
  if (!rtt_known_) {
    rtt_known_ = true;
    smoothed_rtt_ms_ = static_cast<double>(sample_ms);
    rtt_deviation_ms_ = smoothed_rtt_ms_ / 2;
    return;
  }
  double error = static_cast<double>(sample_ms) - smoothed_rtt_ms_;
  smoothed_rtt_ms_ += error / 8;
  rtt_deviation_ms_ += ((error < 0 ? -error : error) - rtt_deviation_ms_) / 4;
}

int64_t ares_engine::resend_wait_ms(const engine_query* query) const {
  int64_t wait = !rtt_known_ ? FIRST_RESEND_MS
                             : static_cast<int64_t>(smoothed_rtt_ms_ + 4 * rtt_deviation_ms_) + 1;
  if (wait < tail_wait_ms_)
    wait = tail_wait_ms_;
  if (wait < SOONEST_RESEND_MS)
    wait = SOONEST_RESEND_MS;
  return wait << query->sent_again;
}

void ares_engine::send_query(engine_query* query) {
  int64_t now = os_clock_ms();
  query_send* send = &query->sends[query->sent_again];
  send->query = query;
  send->index = query->sent_again;
  query->sent_ms[query->sent_again] = now;
  char reverse_name[REVERSE_NAME_SIZE];
  if (query->type == DNS_TYPE_PTR)
    reverse_question_name(query->address, query->length, reverse_name);
  // (before any round trip is known, looked at again as soon as one may
  // be late: the answers meanwhile tell how long it should wait)
  int64_t wait = rtt_known_ ? resend_wait_ms(query) : SOONEST_RESEND_MS << query->sent_again;
  if (query->sent_again == 0) {
    first_sends_.push_back({now, query, query->generation});
    if (most_sent_again_ > 0)
      timers_.push({now + try_ms_, query, query->generation, true});
  }
  // (with one try, nothing is sent again: no timer)
  if (most_sent_again_ > 0 && query->sent_again < MOST_SENT_AGAIN &&
      within_first_try(query, now + wait))
    timers_.push({now + wait, query, query->generation});
  if (!query->live) {
    query->live = true;
    ++live_out_;
  }
  ++query->queries_out;  // before: c-ares may answer at once
  ares_query(channel_, query->type == DNS_TYPE_PTR ? reverse_name : query->name.c_str(), CLASS_IN,
             query->type, dns_answered, send);
}

void ares_engine::resend_late(int64_t now) {
  while (!timers_.empty() && timers_.top().due_ms <= now) {
    resend_timer timer = timers_.top();
    timers_.pop();
    if (timer.stale())
      continue;
    engine_query* query = timer.query;
    // When its last query goes late. (The first answers of a run are the
    // quickest: a wait set then may have proved short since, as the later
    // answers showed.)
    int64_t due = query->sent_ms[query->sent_again] + resend_wait_ms(query);
    if (timer.at_try_end) {
      // (not while its last query, sent within the try, may still be
      // answered in time: once that one is late too)
      if (past_tries_allowed_ && due > now) {
        timer.due_ms = due;
        timers_.push(timer);
      } else if (past_tries_allowed_) {
        give_up(query);
      }
      continue;
    }
    if (due > now) {
      if (within_first_try(query, due)) {
        timer.due_ms = due;
        timers_.push(timer);
      }
      continue;
    }
    query->live = false;  // late: out of the count, it waits for room
    --live_out_;
    ++gone_late_;
    newest_late_sent_ms_ = std::max(newest_late_sent_ms_, query->sent_ms[query->sent_again]);
    (held_past_tries(query) ? past_tries_ : late_).push_back(timer);
  }
  // (clocked by the answers, as TCP's retransmissions are by its acks:
  // each answer frees the server's room for one, and a resend sent while
  // the server is full is dropped again)
  if (past_tries_allowed_ && !past_tries_.empty()) {
    late_.insert(late_.begin(), past_tries_.begin(), past_tries_.end());
    past_tries_.clear();
  }
  while (!late_.empty() && live_out_ < most_out_ && (resend_credit_ > 0 || live_out_ == 0)) {
    resend_timer timer = late_.front();
    late_.pop_front();
    if (timer.stale())
      continue;
    engine_query* query = timer.query;
    // (past the resolver's tries: while drops are shown, within the first try)
    if (held_past_tries(query)) {
      past_tries_.push_back(timer);
      continue;
    }
    if (query->sent_again >= most_sent_again_ && !within_first_try(query, now))
      continue;
    if (resend_credit_ > 0)
      --resend_credit_;
    ++query->sent_again;
    ++sent_again_;
    send_query(query);
  }
  while (!late_.empty() && late_.front().stale())
    late_.pop_front();
  if (late_.empty())
    resend_credit_ = 0;
  while (!past_tries_.empty() &&
         (past_tries_.front().stale() || !within_first_try(past_tries_.front().query, now)))
    past_tries_.pop_front();
}

// Each lookup is looked at once, when the overdue time after its first
// query has passed (the time as it is then).
void ares_engine::count_overdue(int64_t now) {
  if (round_trips_seen_ == 0)
    return;  // (nothing is known to take long yet)
  int64_t before = now - std::max<int64_t>(OVERDUE_LEAST_MS, OVERDUE_FACTOR * median_ms_);
  while (!first_sends_.empty() && first_sends_.front().due_ms <= before) {
    resend_timer sent = first_sends_.front();
    first_sends_.pop_front();
    if (!sent.stale()) {
      sent.query->overdue = true;
      ++overdue_;
    }
  }
}

// The round trip is measured from the query that was answered (as TCP
// measures it with timestamps, where Karn's rule would measure no lookup
// that was ever sent again, and slow answers would never be learned). An
// answer to the first query means that those sent again were needless; an
// answer to a later one, that the queries before it were lost.
void ares_engine::note_answer(engine_query* query, int index, int64_t now) {
  note_round_trip(now - query->sent_ms[index]);
  if (!late_.empty())
    ++resend_credit_;
  if (index == 0) {
    sent_needlessly_ += static_cast<uint64_t>(query->sent_again);
    not_for_drops_ += static_cast<uint64_t>(query->sent_again);
    return;
  }
  ++for_drops_;
  if (query->sent_ms[index - 1] > newest_dropped_sent_ms_)
    newest_dropped_sent_ms_ = query->sent_ms[index - 1];
}

void ares_engine::dns_answered(void* argument, int status, int, unsigned char* packet, int length) {
  query_send* send = static_cast<query_send*>(argument);
  engine_query* query = send->query;
  if (status == ARES_EDESTRUCTION)
    return;  // the engine is going: nobody waits for it
  ares_engine* engine = query->engine;
  --query->queries_out;
  if (query->finished) {
    engine->recycle(query);  // a query sent again, answered late: its lookup is over
    return;
  }
  bool definite = status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA;
  if (definite)
    engine->note_answer(query, send->index, os_clock_ms());
  if (status == ARES_SUCCESS) {
    if (read_dns_answer(packet, static_cast<size_t>(length), query->type, &query->records) &&
        (!query->records.names.empty() || !query->records.addresses.empty())) {
      engine->finish(query, engine_status::found);
      return;
    }
  } else if (status == ARES_ECANCELLED) {
    engine->finish(query, engine_status::try_again);
    return;
  } else if (!definite) {
    // Time-out, server failure, refused, no server: the other queries of
    // the lookup may still answer.
    query->try_again = true;
    // A recursive server answers SERVFAIL for a zone whose servers are
    // broken or silent, and REFUSED at its limit (dnsmasq past its
    // queries at once). c-ares tells them apart only when it leaves the
    // answer's code to us; otherwise it gives ECONNREFUSED for both, as
    // for a packet the server's host refused. (With the codes left to us,
    // ECONNREFUSED is the host's alone: nothing listens there.)
    query->failure =
        status == ARES_ETIMEOUT                                   ? engine_failure::no_answer
        : status == ARES_ESERVFAIL                                ? engine_failure::server_failed
        : status == ARES_ECONNREFUSED && engine->codes_read_here_ ? engine_failure::unreachable
        : status == ARES_EREFUSED || status == ARES_ECONNREFUSED  ? engine_failure::refused
                                                                  : engine_failure::failed;
    if (query->queries_out > 0)
      return;
  }
  engine->next_way(query);
}

// Tries the ways of the lookup order from query->next_way until one is
// under way or has answered; the last one's failure ends the query.
void ares_engine::next_way(engine_query* query) {
  while (*query->next_way) {
    char way = *query->next_way++;
    if (way == 'f') {
      if (query->type == DNS_TYPE_PTR) {
        auto found = hosts_.names.find(std::string(reinterpret_cast<const char*>(query->address),
                                                   static_cast<size_t>(query->length)));
        if (found != hosts_.names.end()) {
          query->records.names.push_back(found->second);
          finish(query, engine_status::found);
          return;
        }
      } else {
        auto found = hosts_.addresses.find(hosts_name_key(query->name, query->length));
        if (found != hosts_.addresses.end()) {
          query->records.addresses = found->second;
          finish(query, engine_status::found);
          return;
        }
      }
    } else if (way == 'b') {
      send_query(query);
      return;
    }
  }
  // Sent again and never answered: a dead zone's lookup, not a drop.
  if (query->try_again && query->failure == engine_failure::no_answer && query->sent_again > 0)
    ++not_for_drops_;
  finish(query, query->try_again ? engine_status::try_again : engine_status::none);
}

void ares_engine::give_up(engine_query* query) {
  query->try_again = true;
  query->failure = engine_failure::no_answer;
  finish(query, engine_status::try_again);  // (its queries out are let go as they end)
}

bool ares_engine::start(int concurrency) {
  int status = ares_library_init(ARES_LIB_INIT_ALL);
  library_started_ = status == ARES_SUCCESS;
  ares_options options;
  memset(&options, 0, sizeof options);
  options.sock_state_cb = watch_socket;
  options.sock_state_cb_data = this;
  int tries = 1;
  os_resolver_timing(&try_ms_, &tries);
  if (settings_.try_ms > 0)
    try_ms_ = settings_.try_ms;
  if (settings_.tries > 0)
    tries = settings_.tries;
  most_sent_again_ = std::max(0, std::min(MOST_SENT_AGAIN, tries - 1));
  // One query waits what the resolver's tries would in all, each try
  // twice the one before (c-ares's own way with one server).
  int64_t all_tries_ms = 0;
  for (int i = 0; i < tries && i < 8; ++i)
    all_tries_ms += static_cast<int64_t>(try_ms_) << i;
  options.timeout = static_cast<int>(std::min<int64_t>(all_tries_ms, 600000));
  longest_wait_ms_ = options.timeout;
  options.tries = 1;
  // (c-ares sizes the sockets it makes itself; those of a layer of ours,
  // the layer does)
  options.socket_receive_buffer_size = static_cast<int>(asked_receive_buffer(concurrency));
  // With one server, the answer's code is read here (SERVFAIL apart from
  // REFUSED: a broken zone's failure is no sign of the server's load);
  // with several, c-ares checks it, to ask the next server when one fails.
  options.flags = ARES_FLAG_NOCHECKRESP;
  const int mask =
      ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_RCVBUF;
  std::string servers;
  for (const std::string& server : settings_.servers)
    servers += (servers.empty() ? "" : ",") + server;
  auto make_channel = [&](int flags_mask) {
    int made = ares_init_options(&channel_, &options, mask | flags_mask);
    if (made == ARES_SUCCESS && !servers.empty())
      made = ares_set_servers_ports_csv(channel_, servers.c_str());
    return made;
  };
  if (status == ARES_SUCCESS)
    status = make_channel(ARES_OPT_FLAGS);
  codes_read_here_ = true;
  if (status == ARES_SUCCESS && server_count(channel_) > 1) {
    ares_destroy(channel_);
    channel_ = nullptr;
    status = make_channel(0);
    codes_read_here_ = false;
  }
  if (status == ARES_SUCCESS) {
    if (sockets_) {
      sockets_->use_receive_buffer(options.socket_receive_buffer_size);
      ares_set_socket_functions(channel_, &layer_functions, sockets_.get());
    }
    ares_options saved;
    int saved_mask = 0;
    if (ares_save_options(channel_, &saved, &saved_mask) == ARES_SUCCESS) {
      if ((saved_mask & ARES_OPT_LOOKUPS) && saved.lookups)
        snprintf(lookup_order_, sizeof lookup_order_, "%s", saved.lookups);
      ares_destroy_options(&saved);
    }
    load_hosts_file(hosts_path_.c_str(), &hosts_);
    ares_addr_node* first = nullptr;
    if (ares_get_servers(channel_, &first) == ARES_SUCCESS && first) {
      if (first->family == AF_INET)
        format_address_text(reinterpret_cast<const unsigned char*>(&first->addr.addr4), 4, server_);
      else if (first->family == AF_INET6)
        format_address_text(reinterpret_cast<const unsigned char*>(&first->addr.addr6), 16,
                            server_);
      ares_free_data(first);
    }
  }
  if (status != ARES_SUCCESS) {
    fprintf(stderr, "revname-log: c-ares did not start: %s\n", ares_strerror(status));
    return false;
  }
  return poller_.open() == 0;
}

engine_query* ares_engine::new_query(int type, int length, engine_done done, void* context) {
  engine_query* query;
  if (spare_.empty()) {
    queries_.emplace_back(new engine_query);
    query = queries_.back().get();
    query->engine = this;
    query->generation = 0;
  } else {
    query = spare_.back();
    spare_.pop_back();
    query->records.names.clear();
    query->records.addresses.clear();
  }
  query->done = done;
  query->context = context;
  query->type = type;
  query->length = length;
  query->next_way = lookup_order_;
  query->try_again = false;
  query->failure = engine_failure::failed;
  query->status = engine_status::try_again;
  query->queries_out = 0;
  query->sent_again = 0;
  query->live = query->overdue = false;
  ++query->generation;
  query->finished = query->handed = false;
  return query;
}

void ares_engine::ask_reverse(const unsigned char* address, int length, engine_done done,
                              void* context) {
  engine_query* query = new_query(DNS_TYPE_PTR, length, done, context);
  memcpy(query->address, address, static_cast<size_t>(length));
  next_way(query);
}

void ares_engine::ask_forward(const char* name, int length, engine_done done, void* context) {
  engine_query* query = new_query(length == 16 ? DNS_TYPE_AAAA : DNS_TYPE_A, length, done, context);
  query->name = name;
  next_way(query);
}

void ares_engine::hand_out_ready() {
  // Each round hands out what was ready at its start.
  while (!ready_.empty()) {
    round_.swap(ready_);
    for (engine_query* query : round_) {
      names_.clear();
      for (const std::string& name : query->records.names)
        names_.push_back(name.c_str());
      engine_answer answer;
      answer.status = query->status;
      answer.count = static_cast<int>(query->type == DNS_TYPE_PTR
                                          ? names_.size()
                                          : query->records.addresses.size() / query->length);
      answer.names = names_.data();
      answer.addresses = query->records.addresses.data();
      answer.failure = query->failure;
      query->done(query->context, &answer);
      query->handed = true;
      recycle(query);
    }
    round_.clear();
  }
}

void ares_engine::run(int64_t wait_ms) {
  if (!ready_.empty())
    wait_ms = 0;
  timeval bound, *left = nullptr;
  if (wait_ms >= 0) {
    bound.tv_sec = static_cast<long>(wait_ms / 1000);
    bound.tv_usec = static_cast<long>(wait_ms % 1000) * 1000;
    left = &bound;
  }
  // Queries to be sent again bound the wait too; those of lookups ended
  // since (each lookup leaves its try's end behind) do not.
  while (!timers_.empty() && timers_.top().stale())
    timers_.pop();
  timeval resend;
  if (!timers_.empty()) {
    int64_t until = timers_.top().due_ms - os_clock_ms();
    if (until < 0)
      until = 0;
    if (!left || until < static_cast<int64_t>(left->tv_sec) * 1000 + left->tv_usec / 1000) {
      resend.tv_sec = static_cast<long>(until / 1000);
      resend.tv_usec = static_cast<long>(until % 1000) * 1000;
      left = &resend;
    }
  }
  // (c-ares 1.18 finds its next time-out by a walk over every query out:
  // not for a wait that is no wait)
  timeval until_timeout;
  if (!left || left->tv_sec > 0 || left->tv_usec > 0)
    left = ares_timeout(channel_, left, &until_timeout);
  int timeout_ms = left ? static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000) : -1;

  poller_.wait(watched_, timeout_ms, &ready_sockets_);
  bool processed = false;
  for (const watched_socket& ready : ready_sockets_) {
    ares_process_fd(channel_, ready.read ? static_cast<ares_socket_t>(ready.fd) : ARES_SOCKET_BAD,
                    ready.write ? static_cast<ares_socket_t>(ready.fd) : ARES_SOCKET_BAD);
    processed = true;
  }
  if (!processed)
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the time-outs
  resend_late(os_clock_ms());
  count_overdue(os_clock_ms());
  hand_out_ready();
}

// As many lookups as the receive buffer that the system grants holds
// answers, when it says.
int ares_engine::default_concurrency() {
  long granted = os_receive_buffer_granted(asked_receive_buffer(MOST_DEFAULT_CONCURRENCY));
  if (granted <= 0)
    return MOST_DEFAULT_CONCURRENCY;
  long fits = granted / RECEIVE_BUFFER_PER_LOOKUP;
  return static_cast<int>(std::max<long>(1, std::min<long>(fits, MOST_DEFAULT_CONCURRENCY)));
}

void ares_engine::wake() {
  poller_.wake();
}

}  // namespace

std::unique_ptr<lookup_engine> make_ares_engine(std::unique_ptr<socket_layer> sockets,
                                                const char* hosts_path,
                                                const engine_settings& settings) {
  return std::unique_ptr<lookup_engine>(new (std::nothrow)
                                            ares_engine(std::move(sockets), hosts_path, settings));
}

std::unique_ptr<lookup_engine> make_default_engine(const engine_settings& settings) {
  char hosts[1024];
  os_hosts_path(hosts, sizeof hosts);
  return make_ares_engine(make_system_sockets(), hosts, settings);
}

bool default_engine_is_cares() {
  return true;
}
