#include "pace_simulation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <unordered_map>
#include <vector>

#include "log/pace/pacer.h"
#include "log/pace/query_schedule.h"

namespace {

const int64_t SIMULATED_HOUR_MS = 3600 * 1000;
// A silent zone's query is let go by the server after this, unanswered.
const int64_t SILENT_GIVE_UP_MS = 3000;
// Queries that wait in the server's socket while it waits for a
// processor, at most: the system's default receive buffer (212,992 bytes
// on Linux) of small datagrams of about 800 bytes each as the kernel
// counts them. Past it they are dropped before the server sees them.
const size_t SERVER_SOCKET_QUERIES = 256;

struct sim_lookup {
  paced_lookup paced;
  int client = 0;   // its zone's index (a forward check's: its address's)
  int service = 0;  // the lookup thread that asks it (a forward check: its address's)
  int queries = 0;
  bool forward = false;  // the forward check of a name, after its reverse lookup
  bool done = false, named = false;
  bool unasked = false;     // failed for now without a query
  bool unanswered = false;  // ended with no reply to any of its queries
};

// A reply on its way back (lost: it never arrives, but the server's work
// on it ends then all the same).
struct sim_event {
  int64_t at_ms;  // when it reaches revname-log's socket, or is read (deferred)
  int lookup, index;
  reply_code code;
  bool lost;
  int64_t arrived_ms = -1;  // when it reached the socket, once deferred
  bool operator<(const sim_event& other) const {
    return at_ms > other.at_ms || (at_ms == other.at_ms && lookup > other.lookup);
  }
};

// A process of a loaded machine: it runs for a while, then waits up to
// `most_ms` for a processor (0: never waits), about half the time.
class sim_turns {
 public:
  sim_turns(int most_ms, uint64_t seed) : most_ms_(most_ms), random_(seed) {}

  // When it runs, at at_ms or next (any time, in any order).
  int64_t runnable_at(int64_t at_ms) {
    if (most_ms_ <= 0)
      return at_ms;
    uint64_t most = static_cast<uint64_t>(most_ms_) + 1;
    while (waits_.empty() || waits_.back().second <= at_ms) {
      int64_t start =
          (waits_.empty() ? 0 : waits_.back().second) + 1 + static_cast<int64_t>(random_() % most);
      waits_.push_back({start, start + static_cast<int64_t>(random_() % most)});
    }
    // (the first wait that ends after at_ms)
    auto wait = std::upper_bound(
        waits_.begin(), waits_.end(), at_ms,
        [](int64_t at, const std::pair<int64_t, int64_t>& span) { return at < span.second; });
    return at_ms >= wait->first ? wait->second : at_ms;
  }

 private:
  int most_ms_;
  std::mt19937_64 random_;
  std::vector<std::pair<int64_t, int64_t>> waits_;  // [start, end) of each wait, in order
};

// One lookup thread of revname-log: its schedule of queries, its queues
// as its name service keeps them, and its turns on a loaded machine.
struct sim_service {
  sim_service(pacer* shared, int index, int waits_ms, uint64_t seed)
      : index(index), schedule(shared, index), turns(waits_ms, seed) {}
  int index;
  query_schedule schedule;
  sim_turns turns;
  std::deque<int> waiting, forward_waiting;
  std::deque<int> held;  // in the order they were held
  uint64_t verdicts_seen = 0;
  int in_flight = 0;
  bool runs_at(int64_t at_ms) {
    return turns.runnable_at(at_ms) == at_ms;
  }
};

class sim_run {
 public:
  sim_run(const sim_mix& mix, int bound, bool fixed, int try_ms, int tries)
      : mix_(mix),
        tries_(tries),
        pacer_(bound, fixed, mix.services),
        random_(mix.seed),
        server_turns_(mix.machine_waits_ms, mix.seed + 2) {
    pacer_.use_timing(try_ms, tries);
    for (int i = 0; i < std::max(1, mix.services); ++i) {
      uint64_t seed = i == 0 ? mix.seed + 1 : mix.seed + 16 + static_cast<uint64_t>(i);
      services_.emplace_back(new sim_service(&pacer_, i, mix.machine_waits_ms, seed));
    }
    // (with the forward check, lookup clients + i checks client i's name,
    // every name in one zone of its own, as synthesized names are)
    lookups_.resize(static_cast<size_t>(mix.clients) * (mix.verify ? 2 : 1));
    forward_zone_ = pacer_.zone_of_name("h.names.test");
    address_.resize(static_cast<size_t>(mix.clients));
    std::mt19937_64 spread(mix.seed ^ 0x9e3779b97f4a7c15ull);
    for (int i = 0; i < mix.clients; ++i) {
      sim_lookup& lookup = lookups_[static_cast<size_t>(i)];
      lookup.paced.owner = &lookup;
      int zone = static_cast<int>(spread() % mix.zones.size());
      if (mix.clients_in_order)
        zone = static_cast<int>(static_cast<size_t>(i) * mix.zones.size() /
                                static_cast<size_t>(mix.clients));
      lookup.client = zone;
      // (the client's address: a /24 a zone)
      address_[static_cast<size_t>(i)][0] = 10;
      address_[static_cast<size_t>(i)][1] = static_cast<unsigned char>(zone >> 8);
      address_[static_cast<size_t>(i)][2] = static_cast<unsigned char>(zone);
      address_[static_cast<size_t>(i)][3] = static_cast<unsigned char>(i);
      // (split among the threads by a hash of the address)
      lookup.service =
          static_cast<int>((static_cast<uint64_t>(i) * 2654435761u >> 7) % services_.size());
      services_[static_cast<size_t>(lookup.service)]->waiting.push_back(i);
    }
    for (size_t i = static_cast<size_t>(mix.clients); i < lookups_.size(); ++i) {
      lookups_[i].paced.owner = &lookups_[i];
      lookups_[i].client = lookups_[i - static_cast<size_t>(mix.clients)].client;
      lookups_[i].service = lookups_[i - static_cast<size_t>(mix.clients)].service;
      lookups_[i].forward = true;
    }
  }

  bool run(sim_result* result) {
    int left = mix_.clients;
    while (left > 0 && now_ < SIMULATED_HOUR_MS) {
      for (auto& service : services_)
        if (service->runs_at(now_))
          start_waiting(service.get());
      left -= failed_unasked_;
      failed_unasked_ = 0;
      if (left == 0)
        break;
      // (each thread does what is due when it runs)
      int64_t next = events_.empty() ? -1 : events_.top().at_ms;
      for (auto& service : services_) {
        int64_t due = service->schedule.next_due_ms(now_);
        if (due >= 0)
          due = service->turns.runnable_at(due > now_ ? due : now_);
        bool asks = !service->waiting.empty() || !service->forward_waiting.empty();
        if (asks && !service->runs_at(now_)) {
          int64_t turn = service->turns.runnable_at(now_);
          due = due < 0 || turn < due ? turn : due;
        } else if (asks) {
          // (a lookup that waits for the server's rate is asked for again
          // when its token is due)
          int64_t wait = pacer_.rate_wait_ms(now_);
          if (wait > 0 && (due < 0 || now_ + wait < due))
            due = now_ + wait;
        }
        if (due >= 0 && (next < 0 || due < next))
          next = due;
      }
      if (next < 0) {
        break;
      }
      now_ = next > now_ ? next : now_;
      while (!events_.empty() && events_.top().at_ms <= now_) {
        sim_event event = events_.top();
        events_.pop();
        sim_lookup& lookup = lookups_[static_cast<size_t>(event.lookup)];
        if (event.lost)
          continue;
        sim_service* service = services_[static_cast<size_t>(lookup.service)].get();
        int64_t read_ms = service->turns.runnable_at(now_);
        if (read_ms > now_) {  // (read when its thread runs)
          if (event.arrived_ms < 0)
            event.arrived_ms = event.at_ms;
          event.at_ms = read_ms;
          events_.push(event);
          continue;
        }
        if (lookup.done) {
          service->schedule.replied_after_end(&lookup.paced, event.index);
          continue;
        }
        // (the time it arrived, as the kernel stamps each datagram)
        int64_t arrived = event.arrived_ms >= 0 ? event.arrived_ms : event.at_ms;
        if (!service->schedule.replied(&lookup.paced, event.index, event.code, arrived))
          continue;
        const sim_zone& zone = mix_.zones[static_cast<size_t>(lookup.client)];
        bool found = event.code == reply_code::definite && zone.kind == sim_zone_kind::answers;
        end(&lookup, event.code == reply_code::definite        ? lookup_outcome::definite
                     : event.code == reply_code::server_failed ? lookup_outcome::server_failed
                                                               : lookup_outcome::refused);
        --left;
        if (found && mix_.verify && !lookup.forward) {
          // (its name checked forward)
          service->forward_waiting.push_back(event.lookup + mix_.clients);
          ++left;
        } else {
          lookup.named = found;
        }
      }
      for (auto& service : services_) {
        if (!service->runs_at(now_))
          continue;
        over_.clear();
        again_.clear();
        service->schedule.due(now_, &over_, &again_);
        for (paced_lookup* paced : over_) {
          sim_lookup* lookup = static_cast<sim_lookup*>(paced->owner);
          if (!lookup->done) {
            end(lookup, lookup_outcome::unanswered);
            --left;
          }
        }
        for (paced_lookup* paced : again_)
          send(static_cast<sim_lookup*>(paced->owner), paced->sent - 1);
      }
      left -= failed_unasked_;
      failed_unasked_ = 0;
    }
    result->took_ms = now_;
    result->names = result->queries = result->most_queries = result->expected_names = 0;
    result->unasked = result->short_of_tries = 0;
    for (const sim_lookup& lookup : lookups_) {
      bool answers = mix_.zones[static_cast<size_t>(lookup.client)].kind == sim_zone_kind::answers;
      if (answers && !lookup.named && (!mix_.verify || lookup.forward || !lookup.done)) {
        result->unasked += lookup.unasked;
        result->short_of_tries += lookup.unanswered && lookup.queries < tries_;
      }
      result->names += lookup.named;
      result->queries += lookup.queries;
      result->most_queries = std::max(result->most_queries, lookup.queries);
      result->expected_names +=
          !lookup.forward &&
          mix_.zones[static_cast<size_t>(lookup.client)].kind == sim_zone_kind::answers;
    }
    return left == 0;
  }

 private:
  void end(sim_lookup* lookup, lookup_outcome outcome) {
    lookup->done = true;
    lookup->unanswered = outcome == lookup_outcome::unanswered;
    sim_service* service = services_[static_cast<size_t>(lookup->service)].get();
    --service->in_flight;
    service->schedule.end(&lookup->paced, outcome, now_);
  }

  // As the name service asks: forward checks first (their addresses have
  // waited already), then in order, each zone in doubt held apart.
  void start_waiting(sim_service* service) {
    int at = service->index;
    while (!service->forward_waiting.empty()) {
      admission given = pacer_.admit(at, forward_zone_, service->in_flight, now_);
      if (given == admission::wait || given == admission::hold)
        break;
      sim_lookup* lookup = &lookups_[static_cast<size_t>(service->forward_waiting.front())];
      service->forward_waiting.pop_front();
      if (given == admission::fail) {
        lookup->done = lookup->unasked = true;
        ++failed_unasked_;
        continue;
      }
      ++service->in_flight;
      service->schedule.start(&lookup->paced, forward_zone_, now_);
      send(lookup, 0);
    }
    if (pacer_.verdicts_given() != service->verdicts_seen) {
      service->verdicts_seen = pacer_.verdicts_given();
      service->waiting.insert(service->waiting.begin(), service->held.begin(), service->held.end());
      service->held.clear();
    }
    while (!service->waiting.empty()) {
      int i = service->waiting.front();
      uint64_t zone = pacer_.zone_of_address(address_[static_cast<size_t>(i)].data(), 4);
      admission given = pacer_.admit(at, zone, service->in_flight, now_);
      if (given == admission::wait)
        break;
      service->waiting.pop_front();
      sim_lookup* lookup = &lookups_[static_cast<size_t>(i)];
      if (given == admission::hold) {
        service->held.push_back(i);
      } else if (given == admission::fail) {
        lookup->done = lookup->unasked = true;
        ++failed_unasked_;
      } else {
        ++service->in_flight;
        service->schedule.start(&lookup->paced, zone, now_);
        send(lookup, 0);
      }
    }
    pacer_.admissions_done(at);
  }

  // The server's queries being resolved when one reaches it at at_ms
  // (each until its answer or refusal leaves, read by the client or not).
  int server_pending(int64_t at_ms) {
    while (!server_done_.empty() && server_done_.top() <= at_ms)
      server_done_.pop();
    return static_cast<int>(server_done_.size());
  }

  bool chance(double p) {
    return std::uniform_real_distribution<double>(0, 1)(random_) < p;
  }

  // The query reaches the server, which answers as its zone and its own
  // limits say (on a loaded machine, when it runs: it reads the query then,
  // and its answer leaves then).
  void send(sim_lookup* lookup, int index) {
    ++lookup->queries;
    int id = static_cast<int>(lookup - lookups_.data());
    if (chance(mix_.loss))
      return;
    int64_t read_ms = server_turns_.runnable_at(now_);
    // (while the server waits for a processor, its socket fills)
    while (!in_socket_.empty() && in_socket_.front() <= now_)
      in_socket_.pop_front();
    if (read_ms > now_) {
      if (in_socket_.size() >= SERVER_SOCKET_QUERIES)
        return;
      in_socket_.push_back(read_ms);
    }
    bool limited = mix_.limits_last_ms == 0 || read_ms < mix_.limits_last_ms;
    if (limited && mix_.rate_per_second > 0) {
      if (read_ms / 1000 != second_) {
        taken_second_before_ = read_ms / 1000 == second_ + 1 ? in_second_ : 0;
        second_ = read_ms / 1000, in_second_ = 0;
      }
      if (!mix_.rate_over_two_seconds && ++in_second_ > mix_.rate_per_second)
        return;
      if (mix_.rate_over_two_seconds) {
        if ((taken_second_before_ + in_second_) / 2 >= mix_.rate_per_second && !chance(0.1))
          return;
        ++in_second_;
      }
    }
    if (limited && mix_.most_at_once > 0 && server_pending(read_ms) >= mix_.most_at_once) {
      if (mix_.refuse_past) {
        server_done_.push(read_ms + 1);
        events_.push({read_ms + 1, id, index, reply_code::refused, false});
      }
      return;
    }
    const sim_zone& zone = mix_.zones[static_cast<size_t>(lookup->client)];
    int64_t delay = zone.delay_ms;
    if (zone.jitter_ms > 0)
      delay += static_cast<int64_t>(random_() % static_cast<uint64_t>(zone.jitter_ms + 1));
    // (a silent name: the same names each time, one in 1/silent_names;
    // the server asks its dead servers as it asks a dead zone's)
    int name = lookup->forward ? id - mix_.clients : id;
    bool silent_name = static_cast<double>((static_cast<uint64_t>(name) * 2654435761u) % 1000) <
                       1000 * zone.silent_names;
    reply_code code = reply_code::definite;
    if (zone.kind == sim_zone_kind::lame) {
      code = reply_code::server_failed;
    } else if (zone.kind == sim_zone_kind::dead || silent_name) {
      code = reply_code::server_failed;
      delay = mix_.give_up_ms > 0 ? mix_.give_up_ms : SILENT_GIVE_UP_MS;
    }
    bool silent = (zone.kind == sim_zone_kind::dead || silent_name) && mix_.give_up_ms == 0;
    int64_t answered_ms = server_turns_.runnable_at(read_ms + delay);
    server_done_.push(answered_ms);
    events_.push({answered_ms, id, index, code, silent || chance(mix_.loss)});
  }

  sim_mix mix_;
  int tries_;
  pacer pacer_;
  std::mt19937_64 random_;
  std::vector<sim_lookup> lookups_;
  std::vector<std::array<unsigned char, 4>> address_;
  std::vector<std::unique_ptr<sim_service>> services_;
  uint64_t forward_zone_ = 0;
  std::priority_queue<sim_event> events_;
  std::vector<paced_lookup*> over_, again_;
  int64_t now_ = 0, second_ = -1;
  int in_second_ = 0, taken_second_before_ = 0, failed_unasked_ = 0;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> server_done_;
  std::deque<int64_t> in_socket_;  // when each query waiting in the server's socket is read
  sim_turns server_turns_;
};

}  // namespace

bool simulate(const sim_mix& mix, int bound, bool fixed, int try_ms, int tries,
              sim_result* result) {
  std::unique_ptr<sim_run> run(new sim_run(mix, bound, fixed, try_ms, tries));
  return run->run(result);
}

sim_mix draw_mix(uint64_t seed) {
  std::mt19937_64 random(seed);
  auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  sim_mix mix;
  mix.seed = seed;
  int zones = 5 + static_cast<int>(random() % 496);
  double dead = uniform(0, 0.3), lame = uniform(0, 0.1), empty = uniform(0, 0.2);
  double slow = uniform(0, 0.5);
  for (int i = 0; i < zones; ++i) {
    double kind = uniform(0, 1);
    sim_zone zone;
    zone.kind = kind < dead                  ? sim_zone_kind::dead
                : kind < dead + lame         ? sim_zone_kind::lame
                : kind < dead + lame + empty ? sim_zone_kind::nxdomain
                                             : sim_zone_kind::answers;
    bool is_slow = uniform(0, 1) < slow;
    zone.delay_ms =
        is_slow ? 100 + static_cast<int>(random() % 200) : 5 + static_cast<int>(random() % 25);
    zone.jitter_ms = is_slow ? static_cast<int>(random() % 100) : 0;
    mix.zones.push_back(zone);
  }
  mix.clients = 1000 + static_cast<int>(random() % 4001);
  mix.loss = uniform(0, 0.05);
  mix.give_up_ms = random() % 2 ? 3000 : 0;
  int limit = static_cast<int>(random() % 3);
  mix.most_at_once = limit == 0 ? 0 : limit == 1 ? 150 : 1024;
  mix.refuse_past = limit == 1;
  mix.rate_per_second = random() % 4 == 0 ? 2000 : 0;
  // (a loaded machine waits up to a scheduling period of Linux's, 24 ms
  // with 8 processors or more, for its turn)
  mix.machine_waits_ms = random() % 2 ? 24 : 0;
  // (revname-log's default is two lookup threads where it has four
  // processors or more, one where fewer)
  mix.services = random() % 3 == 0 ? 4 : 1 + static_cast<int>(random() % 2);
  // (one mix in three with silent names in half of its zones that answer:
  // a few addresses of a /24 delegated to dead servers; drawn apart, so
  // that the rest of a seed's mix is as before)
  std::mt19937_64 names(seed ^ 0x5851f42d4c957f2dull);
  if (names() % 3 == 0) {
    double share = std::uniform_real_distribution<double>(0.02, 0.25)(names);
    for (sim_zone& zone : mix.zones)
      zone.silent_names = zone.kind == sim_zone_kind::answers && names() % 2 ? share : 0;
  }
  // (one mix in six a fast path past a rate: many clients over zones that
  // all answer in 5 to 40 ms, the server limiting a client to 2,000
  // queries a second as unbound's ip-ratelimit counts them; drawn apart)
  std::mt19937_64 fast(seed ^ 0x2545f4914f6cdd1dull);
  if (fast() % 6 == 0) {
    int delay = 5 + static_cast<int>(fast() % 36);
    mix.zones.assign(20 + fast() % 61, {sim_zone_kind::answers, delay, 0});
    mix.clients = 5000 + static_cast<int>(fast() % 15001);
    mix.rate_per_second = 2000;
    mix.rate_over_two_seconds = true;
  }
  return mix;
}

std::string describe(const sim_mix& mix) {
  int kinds[4] = {}, with_silent = 0;
  double silent_share = 0;
  for (const sim_zone& zone : mix.zones) {
    ++kinds[static_cast<int>(zone.kind)];
    if (zone.silent_names > 0)
      ++with_silent, silent_share = zone.silent_names;
  }
  char silent[64] = "";
  if (with_silent > 0)
    snprintf(silent, sizeof silent, ", %.0f%% of names silent in %d zones", 100 * silent_share,
             with_silent);
  char lasting[96] = "";
  if (mix.limits_last_ms > 0)
    snprintf(lasting, sizeof lasting, " (for the first %d ms)", mix.limits_last_ms);
  if (mix.try_ms > 0)
    snprintf(lasting + strlen(lasting), sizeof lasting - strlen(lasting), ", a try of %d ms",
             mix.try_ms);
  char threads[32] = "";
  if (mix.services > 1)
    snprintf(threads, sizeof threads, ", %d lookup threads", mix.services);
  char text[400];
  snprintf(
      text, sizeof text,
      "seed %llu: %zu zones (%d answer, %d empty, %d dead, %d lame), %d clients, %.1f%% "
      "lost, dead zones %s, %s%d at once, rate %d%s%s%s%s%s%s%s",
      static_cast<unsigned long long>(mix.seed), mix.zones.size(), kinds[0], kinds[1], kinds[2],
      kinds[3], mix.clients, 100 * mix.loss, mix.give_up_ms ? "fail" : "silent",
      mix.refuse_past ? "refusing past " : "", mix.most_at_once, mix.rate_per_second,
      mix.rate_per_second && mix.rate_over_two_seconds ? " (over two seconds, as unbound)" : "",
      lasting, silent, mix.verify ? ", each name checked forward" : "",
      mix.clients_in_order ? ", the clients a zone after another" : "",
      mix.machine_waits_ms ? ", the machine loaded" : "", threads);
  return text;
}

sim_comparison compare_windows(const sim_mix& mix) {
  sim_comparison c = {};
  int try_ms = mix.try_ms > 0 ? mix.try_ms : SIM_TRY_MS;
  c.ended[0] = simulate(mix, SIM_DEFAULT_BOUND, false, try_ms, SIM_TRIES, &c.paced);
  int most_names = 0;
  for (int i = 0; i < SIM_FIXED_COUNT; ++i) {
    c.ended[1 + i] = simulate(mix, SIM_FIXED_WINDOWS[i], true, try_ms, SIM_TRIES, &c.fixed[i]);
    most_names = std::max(most_names, c.fixed[i].names);
  }
  // (random loss: each name is lost with all its tries with a chance p;
  // two runs' counts of those differ by up to three standard deviations)
  double lost_query = 1 - (1 - mix.loss) * (1 - mix.loss);
  double expected_lost = c.paced.expected_names * std::pow(lost_query, SIM_TRIES);
  int slack = 1 + most_names / 1000 + static_cast<int>(3 * std::sqrt(2 * expected_lost));
  for (int i = 0; i < SIM_FIXED_COUNT; ++i) {
    bool names_enough = c.fixed[i].names + slack >= most_names;
    if (names_enough && (c.fixed[c.best].names + slack < most_names ||
                         c.fixed[i].took_ms < c.fixed[c.best].took_ms))
      c.best = i;
  }
  c.ratio = static_cast<double>(c.paced.took_ms) /
            static_cast<double>(std::max<int64_t>(1, c.fixed[c.best].took_ms));
  c.names_short = c.paced.names + slack < most_names;
  return c;
}

std::string describe(const sim_mix& mix, const sim_comparison& c) {
  const sim_result& best = c.fixed[c.best];
  char text[256];
  snprintf(text, sizeof text,
           "\n  default %.1f s, %d of %d named (%d failed unasked, %d short of their tries); best "
           "fixed (%d) %.1f s, %d named: %.2f x%s",
           c.paced.took_ms / 1000.0, c.paced.names, c.paced.expected_names, c.paced.unasked,
           c.paced.short_of_tries, SIM_FIXED_WINDOWS[c.best], best.took_ms / 1000.0, best.names,
           c.ratio, c.names_short ? ", names short" : "");
  return describe(mix) + text;
}
