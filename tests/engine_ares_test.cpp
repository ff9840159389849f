// The c-ares engine over a socket layer of the test's own: datagrams go
// to an in-process name server on a socket pair, so that nothing leaves
// the process, and every socket the engine uses is one the layer made.
#include "log/engine/engine_ares.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/names/name_service.h"

namespace {

// The name of a question as dotted text, and the offset after it.
std::string question_name(const std::vector<unsigned char>& query, size_t* after) {
  std::string name;
  size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    size_t length = query[at];
    if (!name.empty())
      name += '.';
    name.append(reinterpret_cast<const char*>(&query[at + 1]), length);
    at += 1 + length;
  }
  *after = at + 1 + 4;  // the root label, the type and the class
  return name;
}

// A name server in the layer: PTR and A records from tables, "no such
// name" for anything else.
class in_process_sockets : public socket_layer {
 public:
  std::map<std::string, std::string> pointers;                  // reverse name -> name
  std::map<std::string, std::vector<unsigned char>> addresses;  // name -> IPv4
  int opened = 0, queries = 0;
  int drop_first_queries = 0;             // of each name, as a loaded server drops
  std::set<std::string> never_answered;   // names whose queries are all dropped
  std::map<std::string, int> delays_ms;   // names answered that late, from a thread
  std::map<std::string, int> queries_of;  // queries by name

  ~in_process_sockets() override {
    for (std::thread& late : late_answers_)
      late.join();
    for (auto& pair : peers_)
      ::close(pair.second);
  }
  void use_receive_buffer(int) override {}
  int open(int, int type, int) override {
    int ends[2];
    if (type != SOCK_DGRAM || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, ends) != 0)
      return -1;
    ++opened;
    peers_[ends[0]] = ends[1];
    return ends[0];
  }
  int close(int fd) override {
    ::close(peers_[fd]);
    peers_.erase(fd);
    return ::close(fd);
  }
  int connect(int, const sockaddr* address, socklen_t length) override {
    memcpy(&server_, address, length);
    server_length_ = length;
    return 0;
  }
  ssize_t receive_from(int fd, void* buffer, size_t size, int flags, sockaddr* from,
                       socklen_t* from_length) override {
    ssize_t got = recv(fd, buffer, size, flags | MSG_DONTWAIT);
    if (got >= 0 && from && from_length) {
      memcpy(from, &server_, std::min(*from_length, server_length_));
      *from_length = server_length_;
    }
    return got;
  }
  ssize_t send(int fd, const iovec* pieces, int count) override {
    std::vector<unsigned char> query;
    for (int i = 0; i < count; ++i) {
      const unsigned char* bytes = static_cast<const unsigned char*>(pieces[i].iov_base);
      query.insert(query.end(), bytes, bytes + pieces[i].iov_len);
    }
    ++queries;
    size_t after = 0;
    std::string name = question_name(query, &after);
    ++queries_of[name];
    if (queries_of[name] <= drop_first_queries || never_answered.count(name))
      return static_cast<ssize_t>(query.size());
    std::vector<unsigned char> reply = answer(query);
    int peer = peers_[fd];
    auto delay = delays_ms.find(name);
    if (delay == delays_ms.end()) {
      ::send(peer, reply.data(), reply.size(), 0);
    } else {
      int ms = delay->second;
      late_answers_.emplace_back([peer, reply, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::send(peer, reply.data(), reply.size(), 0);
      });
    }
    return static_cast<ssize_t>(query.size());
  }

 private:
  std::vector<unsigned char> answer(const std::vector<unsigned char>& query) {
    size_t after = 0;
    std::string name = question_name(query, &after);
    int type = query[after - 4] << 8 | query[after - 3];
    std::vector<unsigned char> reply(query.begin(), query.begin() + static_cast<long>(after));
    reply[2] = 0x81;
    reply[3] = 0x80;
    std::vector<unsigned char> data;
    if (type == 12 && pointers.count(name)) {
      std::string target = pointers[name];
      size_t start = 0;
      while (start <= target.size()) {
        size_t dot = target.find('.', start);
        if (dot == std::string::npos)
          dot = target.size();
        data.push_back(static_cast<unsigned char>(dot - start));
        data.insert(data.end(), target.begin() + static_cast<long>(start),
                    target.begin() + static_cast<long>(dot));
        start = dot + 1;
      }
      data.push_back(0);
    } else if (type == 1 && addresses.count(name)) {
      data = addresses[name];
    } else {
      reply[3] = 0x83;  // no such name
      return reply;
    }
    reply[7] = 1;  // one answer
    const unsigned char record[] = {0xc0, 12, 0, static_cast<unsigned char>(type),       0, 1, 0, 0,
                                    0,    60, 0, static_cast<unsigned char>(data.size())};
    reply.insert(reply.end(), record, record + sizeof record);
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
  }

  std::vector<std::thread> late_answers_;
  std::map<int, int> peers_;  // the engine's end -> the server's end
  sockaddr_storage server_ = {};
  socklen_t server_length_ = 0;
};

std::vector<std::string> given;

// Two tries of 5 s, whatever the resolver's configuration says.
engine_settings two_tries() {
  engine_settings settings;
  settings.try_ms = 5000;
  settings.tries = 2;
  return settings;
}

void record(void*, name_request*, const char* name) {
  given.push_back(name ? name : "(none)");
}

TEST(AresEngine, LooksUpAndChecksNamesThroughTheSocketsItIsGiven) {
  char hosts[] = "/tmp/revname-hosts-XXXXXX";
  int fd = mkstemp(hosts);
  ASSERT_GE(fd, 0);
  close(fd);
  auto sockets = std::unique_ptr<in_process_sockets>(new in_process_sockets);
  in_process_sockets* server = sockets.get();
  server->pointers["1.2.0.192.in-addr.arpa"] = "good.example";
  server->addresses["good.example"] = {192, 0, 2, 1};
  server->pointers["2.2.0.192.in-addr.arpa"] = "forged.example";
  server->addresses["forged.example"] = {198, 51, 100, 9};
  std::unique_ptr<lookup_engine> engine = make_ares_engine(std::move(sockets), hosts);
  ASSERT_TRUE(engine->start(10));
  given.clear();
  {
    name_service names(engine.get(), 10, true, record, nullptr);
    name_request requests[3] = {{{192, 0, 2, 1}, 4, nullptr, false},
                                {{192, 0, 2, 2}, 4, nullptr, false},
                                {{192, 0, 2, 3}, 4, nullptr, false}};
    for (name_request& request : requests)
      names.ask(&request);
    for (int i = 0; i < 100 && names.busy(); ++i)
      names.run(100);
    EXPECT_FALSE(names.busy());
  }
  std::sort(given.begin(), given.end());
  EXPECT_EQ((std::vector<std::string>{"(none)", "(none)", "good.example"}), given);
  EXPECT_GE(server->opened, 1);
  EXPECT_EQ(5, server->queries);  // three PTR, two A
  engine.reset();
  remove(hosts);
}

int answered = 0;
void count_answer(void*, const engine_answer* answer) {
  if (answer->status == engine_status::found)
    ++answered;
}

TEST(AresEngine, LateQueriesAreSentAgainOneAnAnswerWithinTheWindow) {
  auto sockets = std::unique_ptr<in_process_sockets>(new in_process_sockets);
  in_process_sockets* server = sockets.get();
  for (int i = 1; i <= 7; ++i)
    server->pointers[std::to_string(i) + ".2.0.192.in-addr.arpa"] = "h.example";
  std::unique_ptr<lookup_engine> engine =
      make_ares_engine(std::move(sockets), "/nonexistent", two_tries());
  ASSERT_TRUE(engine->start(10));
  answered = 0;
  // One answered lookup measures the round trip: a late query is then
  // one unanswered after the shortest wait (200 ms).
  const unsigned char first[4] = {192, 0, 2, 7};
  engine->ask_reverse(first, 4, count_answer, nullptr);
  for (int i = 0; i < 50 && answered < 1; ++i)
    engine->run(100);
  ASSERT_EQ(1, answered);
  server->drop_first_queries = 1;
  engine->limit_queries_out(2);
  for (unsigned char last = 1; last <= 6; ++last) {
    const unsigned char address[4] = {192, 0, 2, last};
    engine->ask_reverse(address, 4, count_answer, nullptr);
  }
  int sent = server->queries;
  EXPECT_EQ(7, sent);
  usleep(250 * 1000);
  engine->run(0);
  // Six are late at once; with none out, one goes out again, and the rest
  // one an answer (each answer frees the server's room for one).
  EXPECT_EQ(sent + 1, server->queries);
  EXPECT_EQ(1u, engine->queries_sent_again());
  for (int i = 0; i < 100 && answered < 7; ++i)
    engine->run(100);
  EXPECT_EQ(7, answered);
  EXPECT_EQ(6u, engine->queries_sent_again());
  EXPECT_EQ(sent + 6, server->queries);
}

// Runs the engine until `count` lookups in all were answered (found or
// not), for up to `seconds`: whether they were.
int ended = 0;
void count_end(void*, const engine_answer*) {
  ++ended;
}
bool run_until_ended(lookup_engine* engine, int count, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ended < count && std::chrono::steady_clock::now() < deadline)
    engine->run(100);
  return ended >= count;
}

// An engine over an in-process server with the given tries of 5 s (or
// try_ms), once one lookup has measured the round trip (a moment).
std::unique_ptr<lookup_engine> measured_engine(in_process_sockets** server, int tries = 2,
                                               int try_ms = 5000) {
  auto sockets = std::unique_ptr<in_process_sockets>(new in_process_sockets);
  *server = sockets.get();
  (*server)->pointers["1.2.0.192.in-addr.arpa"] = "h.example";
  engine_settings settings = two_tries();
  settings.tries = tries;
  settings.try_ms = try_ms;
  std::unique_ptr<lookup_engine> engine =
      make_ares_engine(std::move(sockets), "/nonexistent", settings);
  if (!engine->start(10))
    return nullptr;
  ended = 0;
  const unsigned char measured[4] = {192, 0, 2, 1};
  engine->ask_reverse(measured, 4, count_end, nullptr);
  if (!run_until_ended(engine.get(), 1, 5))
    return nullptr;
  return engine;
}

TEST(AresEngine, ALookupNeverAnsweredIsOverdueAtOnceAndSentAsOftenAsTheResolversTriesSoon) {
  struct {
    int tries;
    bool past_tries;  // the server shown dropping queries
    int queries;      // sent for the lookup in all
  } cases[] = {
      {1, false, 1},  // one try: never sent again, and the engine says so
      {2, false, 2},
      // The round trip being a moment, sent again after 200 and 400 ms
      {3, false, 3},
      // and after 800 and 1,600 ms, the last at 3 s, within the first try
      // of 5 s: the next would go at 6.2 s
      {8, false, 5},
      // past the tries while drops are shown, as often
      {2, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries + 100 * c.past_tries);
    in_process_sockets* server = nullptr;
    std::unique_ptr<lookup_engine> engine = measured_engine(&server, c.tries);
    ASSERT_TRUE(engine);
    EXPECT_EQ(c.tries > 1, engine->sends_again());
    engine->send_past_tries(c.past_tries);
    server->never_answered.insert("9.2.0.192.in-addr.arpa");
    const unsigned char silent[4] = {192, 0, 2, 9};
    engine->ask_reverse(silent, 4, count_end, nullptr);
    // Out far longer than the answers took (100 ms at least): overdue,
    // before it is late.
    engine->run(0);
    EXPECT_EQ(0, engine->lookups_overdue());
    usleep(150 * 1000);
    engine->run(0);
    EXPECT_EQ(1, engine->lookups_overdue());
    // Never sent again by c-ares itself: each query waits all of the
    // resolver's tries.
    EXPECT_FALSE(run_until_ended(engine.get(), 2, c.queries < 5 ? 1 : 4));
    EXPECT_EQ(c.queries, server->queries_of["9.2.0.192.in-addr.arpa"]);
    EXPECT_EQ(static_cast<uint64_t>(c.queries - 1), engine->queries_sent_again());
    EXPECT_EQ(0u, engine->resends_answered_for_drops());
  }
}

engine_answer last_answer;
void keep_answer(void*, const engine_answer* answer) {
  ++ended;
  last_answer = *answer;
}

TEST(AresEngine, ALookupNeverAnsweredWhileDropsAreShownEndsAtItsFirstTrysEnd) {
  // Tries of a second: each query waits 3 s (the two tries), and a lookup
  // that waits them all ends 3 s after its last query, sent within 1 s.
  struct {
    bool past_tries;  // the server shown dropping queries
    bool ended_by_2s;
    uint64_t dead_zone_resends;  // counted as no drop
  } cases[] = {
      {false, false, 1},
      // its room freed once its try is over and its last query late, its
      // queries' wait not waited out; and not taken for a dead zone's
      {true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.past_tries);
    in_process_sockets* server = nullptr;
    std::unique_ptr<lookup_engine> engine = measured_engine(&server, 2, 1000);
    ASSERT_TRUE(engine);
    engine->send_past_tries(c.past_tries);
    server->never_answered.insert("9.2.0.192.in-addr.arpa");
    const unsigned char silent[4] = {192, 0, 2, 9};
    auto started = std::chrono::steady_clock::now();
    engine->ask_reverse(silent, 4, keep_answer, nullptr);
    EXPECT_EQ(c.ended_by_2s, run_until_ended(engine.get(), 2, 2));
    ASSERT_TRUE(run_until_ended(engine.get(), 2, 5));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_GE(took.count(), 990);  // (the engine's clock counts whole milliseconds)
    EXPECT_EQ(engine_status::try_again, last_answer.status);
    EXPECT_EQ(engine_failure::no_answer, last_answer.failure);
    EXPECT_EQ(c.dead_zone_resends, engine->resends_not_for_drops());
  }
}

TEST(AresEngine, AnAnswerWithinTheMeasuredWaitIsNotSentAgain) {
  struct wait_case {
    const char* what;
    std::vector<int> measured_ms;  // answered first, one at a time
    int last_ms;                   // then this one, never sent again
  } cases[] = {
      // Round trips of 300 and 100 ms in turn (the longer first, so that
      // none is sent again before it is measured): about 220 ms, give or
      // take 100; the last, twice the mean, is within four times the spread.
      {"within the spread", {300, 100, 300, 100, 300, 100, 300, 100}, 450},
      // Two far answers of 400 ms, then eighteen of 10 ms: the smoothed
      // round trip and its deviation say about 10 ms, the slowest round
      // trips 400; a far zone's answer slower than the slowest so far but
      // within twice them is a log's tail, waited for rather than asked
      // twice.
      {"within twice the slowest",
       {400, 400, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
       700},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sockets = std::unique_ptr<in_process_sockets>(new in_process_sockets);
    in_process_sockets* server = sockets.get();
    int count = static_cast<int>(c.measured_ms.size()) + 1;
    for (int i = 1; i <= count; ++i) {
      std::string name = std::to_string(i) + ".2.0.192.in-addr.arpa";
      server->pointers[name] = "h.example";
      server->delays_ms[name] = i < count ? c.measured_ms[static_cast<size_t>(i - 1)] : c.last_ms;
    }
    std::unique_ptr<lookup_engine> engine =
        make_ares_engine(std::move(sockets), "/nonexistent", two_tries());
    ASSERT_TRUE(engine->start(10));
    ended = 0;
    for (int i = 1; i <= count; ++i) {
      // One at a time: each round trip is measured on its own.
      const unsigned char address[4] = {192, 0, 2, static_cast<unsigned char>(i)};
      engine->ask_reverse(address, 4, count_end, nullptr);
      ASSERT_TRUE(run_until_ended(engine.get(), i, 5)) << i;
    }
    EXPECT_EQ(1, server->queries_of[std::to_string(count) + ".2.0.192.in-addr.arpa"]);
    EXPECT_EQ(0u, engine->queries_sent_again());
  }
}

TEST(AresEngine, ASlowAnswerToAQuerySentAgainIsMeasuredAndTheResendCountedNeedless) {
  auto sockets = std::unique_ptr<in_process_sockets>(new in_process_sockets);
  in_process_sockets* server = sockets.get();
  server->pointers["1.2.0.192.in-addr.arpa"] = "fast.example";
  server->delays_ms["1.2.0.192.in-addr.arpa"] = 10;
  for (int i = 2; i <= 5; ++i) {
    std::string name = std::to_string(i) + ".2.0.192.in-addr.arpa";
    server->pointers[name] = "far.example";
    server->delays_ms[name] = 350;
  }
  std::unique_ptr<lookup_engine> engine =
      make_ares_engine(std::move(sockets), "/nonexistent", two_tries());
  ASSERT_TRUE(engine->start(10));
  ended = 0;
  for (int i = 1; i <= 5; ++i) {
    const unsigned char address[4] = {192, 0, 2, static_cast<unsigned char>(i)};
    engine->ask_reverse(address, 4, count_end, nullptr);
    ASSERT_TRUE(run_until_ended(engine.get(), i, 5)) << i;
  }
  // The first far answer comes after the shortest wait, 200 ms: it is sent
  // again, and the first query's answer then measures 350 ms, so that the
  // later ones wait for theirs. (Measured only on lookups never sent
  // again, every far one would be sent again.)
  EXPECT_EQ(1u, engine->queries_sent_again());
  EXPECT_EQ(1u, engine->queries_sent_needlessly());
  EXPECT_EQ(1u, engine->resends_not_for_drops());
  EXPECT_EQ(0u, engine->resends_answered_for_drops());
}

TEST(AresEngine, AnAnswerToAQuerySentAgainInPlaceOfADroppedOneShowsADrop) {
  auto sockets = std::unique_ptr<in_process_sockets>(new in_process_sockets);
  in_process_sockets* server = sockets.get();
  server->pointers["1.2.0.192.in-addr.arpa"] = "h.example";
  server->pointers["2.2.0.192.in-addr.arpa"] = "h.example";
  std::unique_ptr<lookup_engine> engine =
      make_ares_engine(std::move(sockets), "/nonexistent", two_tries());
  ASSERT_TRUE(engine->start(10));
  ended = 0;
  const unsigned char first[4] = {192, 0, 2, 1}, dropped[4] = {192, 0, 2, 2};
  engine->ask_reverse(first, 4, count_end, nullptr);
  ASSERT_TRUE(run_until_ended(engine.get(), 1, 5));
  server->drop_first_queries = 1;
  engine->ask_reverse(dropped, 4, count_end, nullptr);
  ASSERT_TRUE(run_until_ended(engine.get(), 2, 5));
  EXPECT_EQ(1u, engine->queries_sent_again());
  EXPECT_EQ(0u, engine->queries_sent_needlessly());
  EXPECT_EQ(1u, engine->resends_answered_for_drops());
  EXPECT_GT(engine->newest_dropped_sent_ms(), 0);
  EXPECT_EQ(1u, engine->queries_gone_late());
}

}  // namespace
