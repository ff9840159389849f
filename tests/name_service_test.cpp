// The name service over a fake engine: the test sees every lookup asked
// and answers it when it likes.
#include "log/names/name_service.h"

#include "fakes/fake_engine.h"
#include "log/pace/shared_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What each request was answered, by the address it asked for.
std::vector<std::pair<std::string, std::string>> answers;

void record_answer(void*, name_request* request, const char* name) {
  answers.push_back({dotted(request->address), name ? name : "(none)"});
}

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    answers.clear();
    fresh_engine();
  }
  void TearDown() override {
    services.clear();
    for (name_request* request : requests)
      delete request;
  }

  // A new fake engine for the services made from now on.
  void fresh_engine() {
    engines.emplace_back(new fake_engine);
    engine = engines.back().get();
  }

  name_service* make(int concurrency, bool verify) {
    services.emplace_back(new name_service(engine, concurrency, verify, record_answer, nullptr));
    return services.back().get();
  }

  // Asks `count` addresses in turn: the first'th after 10.second.third.0
  // and on, 250 a third byte.
  void ask_many(name_service* service, int second, int third, int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
      const unsigned char address[4] = {10, static_cast<unsigned char>(second),
                                        static_cast<unsigned char>(third + i / 250),
                                        static_cast<unsigned char>(i % 250)};
      ask(service, address);
    }
  }

  void ask(name_service* service, const unsigned char (&address)[4]) {
    name_request* request = new name_request;
    memcpy(request->address, address, 4);
    request->length = 4;
    requests.push_back(request);
    service->ask(request);
  }

  // Answers the pending lookup of key (oldest first) with names or
  // addresses; false when none is pending.
  bool answer(const std::string& key, engine_status status, std::vector<std::string> names = {},
              std::vector<unsigned char> addresses = {}) {
    return engine->answer(key, status, std::move(names), std::move(addresses));
  }

  std::vector<name_request*> requests;
  std::vector<std::unique_ptr<fake_engine>> engines;
  fake_engine* engine = nullptr;
  std::vector<std::unique_ptr<name_service>> services;
};

const unsigned char A[4] = {10, 0, 0, 1}, B[4] = {10, 0, 0, 2}, C[4] = {10, 0, 0, 3};

TEST_F(NameServiceTest, AnAddressIsLookedUpOnceAndItsWaitersShareTheAnswer) {
  name_service* service = make(10, false);
  ask(service, A);
  ask(service, A);
  EXPECT_TRUE(service->busy());
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));
  ask(service, A);  // known now: answered at once
  EXPECT_FALSE(service->busy());
  EXPECT_EQ(1, engine->reverse_asked());
  EXPECT_EQ(3u, answers.size());
  for (const auto& got : answers)
    EXPECT_EQ("a.example", got.second);
  name_service_counts counts = service->counts();
  EXPECT_EQ(3u, counts.asked);
  EXPECT_EQ(2u, counts.from_cache);
}

TEST_F(NameServiceTest, TheFirstNameWhoseForwardAnswerHoldsTheAddressIsGiven) {
  name_service* service = make(10, true);
  ask(service, A);
  ASSERT_TRUE(
      answer("10.0.0.1", engine_status::found, {"forged.example", "Gone.example", "good.example"}));
  // One name at a time, in answer order.
  ASSERT_EQ(1u, engine->pending().size());
  ASSERT_TRUE(answer("forged.example", engine_status::found, {}, {10, 9, 9, 9}));
  ASSERT_TRUE(answer("Gone.example", engine_status::none));
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(answer("good.example", engine_status::found, {}, {10, 0, 0, 7, 10, 0, 0, 1}));
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("good.example", answers[0].second);
  name_service_counts counts = service->counts();
  EXPECT_EQ(3u, counts.names_checked);
  EXPECT_EQ(2u, counts.names_refused);
}

TEST_F(NameServiceTest, ANameSharedByAddressesIsAskedForwardOnceWithoutCase) {
  name_service* service = make(10, true);
  ask(service, A);
  ask(service, B);
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"shared.example"}));
  ASSERT_TRUE(answer("10.0.0.2", engine_status::found, {"SHARED.example"}));
  EXPECT_EQ(1, engine->forward_asked());
  ASSERT_TRUE(answer("shared.example", engine_status::found, {}, {10, 0, 0, 2, 10, 0, 0, 1}));
  ask(service, C);
  ASSERT_TRUE(answer("10.0.0.3", engine_status::found, {"Shared.Example"}));
  EXPECT_EQ(1, engine->forward_asked());
  // Each address keeps the spelling of its own PTR name; C is not among
  // the name's addresses.
  std::map<std::string, std::string> by_address(answers.begin(), answers.end());
  EXPECT_EQ(
      (std::map<std::string, std::string>{
          {"10.0.0.1", "shared.example"}, {"10.0.0.2", "SHARED.example"}, {"10.0.0.3", "(none)"}}),
      by_address);
}

TEST_F(NameServiceTest, AFailedForwardLookupLeavesTheAddressAndIsNotKept) {
  name_service* service = make(10, true);
  ask(service, A);
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));
  ASSERT_TRUE(answer("a.example", engine_status::try_again));
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("(none)", answers[0].second);
  name_service_counts counts = service->counts();
  EXPECT_EQ(2u, counts.failed);  // the forward lookup, and so the address
  // Within the minute the failure stands: no new lookup.
  ask(service, A);
  EXPECT_EQ(1, engine->reverse_asked());
  EXPECT_EQ(2u, answers.size());
}

TEST_F(NameServiceTest, NoMoreThanConcurrencyReverseLookupsInFlightAndTheRestInOrder) {
  name_service* service = make(2, false);
  const unsigned char addresses[6][4] = {{10, 1, 0, 1}, {10, 1, 0, 2}, {10, 1, 0, 3},
                                         {10, 1, 0, 4}, {10, 1, 0, 5}, {10, 1, 0, 6}};
  for (const auto& address : addresses)
    ask(service, address);
  EXPECT_EQ(2, engine->reverse_asked());
  ASSERT_TRUE(answer("10.1.0.2", engine_status::none));
  ASSERT_TRUE(answer("10.1.0.1", engine_status::found, {"one.example"}));
  EXPECT_EQ(4, engine->reverse_asked());
  // The waiting ones are asked in the order they came.
  EXPECT_EQ("10.1.0.3", engine->pending()[0].key);
  EXPECT_EQ("10.1.0.4", engine->pending()[1].key);
  while (!engine->pending().empty())
    answer(engine->pending()[0].key, engine_status::none);
  EXPECT_EQ(2, engine->most_in_flight());
  EXPECT_EQ(6u, answers.size());
  EXPECT_FALSE(service->busy());
}

int64_t fake_now_ms = 0;
int64_t fake_clock() {
  return fake_now_ms;
}

TEST_F(NameServiceTest, TheLeastRecentlyUsedAnswerGoesFirstPastTheBound) {
  name_service* service = make(10, false);
  service->bound(2);
  ask(service, A);
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));
  ask(service, B);
  ASSERT_TRUE(answer("10.0.0.2", engine_status::none));
  ask(service, A);  // A is now used more recently than B
  ask(service, C);
  ASSERT_TRUE(answer("10.0.0.3", engine_status::found, {"c.example"}));
  EXPECT_EQ(3, engine->reverse_asked());
  ask(service, A);  // kept
  EXPECT_EQ(3, engine->reverse_asked());
  ask(service, B);  // let go: asked again
  EXPECT_EQ(4, engine->reverse_asked());
  ASSERT_TRUE(answer("10.0.0.2", engine_status::found, {"b.example"}));
  EXPECT_EQ("b.example", answers.back().second);
  name_service_counts counts = service->counts();
  EXPECT_EQ(2u, counts.evicted);  // B, then C (the oldest when B came back)
  ask(service, C);
  EXPECT_EQ(5, engine->reverse_asked());
  ASSERT_TRUE(answer("10.0.0.3", engine_status::none));
}

TEST_F(NameServiceTest, AnswersAgeAndAreAskedAgain) {
  const int64_t hour = 3600 * 1000;
  struct {
    const char* what;
    engine_status status;
    int64_t still_kept, asked_again;  // ages at which it is kept, and asked again
  } cases[] = {
      {"a name", engine_status::found, 6 * 24 * hour, 8 * 24 * hour},
      {"no name", engine_status::none, 23 * hour, 25 * hour},
      {"a temporary failure", engine_status::try_again, 59 * 1000, 61 * 1000},
  };
  for (const auto& c : cases) {
    fresh_engine();
    fake_now_ms = 0;
    name_service* service = make(10, false);
    service->use_clock(fake_clock);
    ask(service, A);
    ASSERT_TRUE(answer("10.0.0.1", c.status, {"a.example"})) << c.what;
    fake_now_ms = c.still_kept;
    ask(service, A);
    EXPECT_EQ(1, engine->reverse_asked()) << c.what;
    fake_now_ms = c.asked_again;
    ask(service, A);
    EXPECT_EQ(2, engine->reverse_asked()) << c.what;
    answer("10.0.0.1", engine_status::none);
  }
}

TEST_F(NameServiceTest, QueriesGoOutAtTheRateWithTheChecksAndResendsCounted) {
  fake_now_ms = 0;
  name_service* service = make(1000, true);
  service->use_clock(fake_clock);
  service->limit_rate(200);  // a token each 5 ms, 10 saved up at most
  ask_many(service, 2, 0, 50);
  EXPECT_EQ(10, engine->reverse_asked());  // the burst only
  service->run(-1);
  EXPECT_EQ(5, engine->last_wait_ms());  // the run wakes when a token is due
  fake_now_ms = 5;
  service->run(0);
  EXPECT_EQ(11, engine->reverse_asked());
  // The forward checks of names go out at once, in debt: the next
  // lookups wait until it is paid.
  for (int i = 0; i < 3; ++i) {
    std::string key = "10.2.0." + std::to_string(i);
    ASSERT_TRUE(answer(key, engine_status::found, {"h" + std::to_string(i) + ".example"}));
  }
  EXPECT_EQ(3, engine->forward_asked());
  fake_now_ms = 10;
  service->run(0);
  EXPECT_EQ(11, engine->reverse_asked());
  fake_now_ms = 25;
  service->run(0);
  EXPECT_EQ(12, engine->reverse_asked());
  // Saved up for a while, no more than a burst.
  fake_now_ms = 10000;
  service->run(0);
  EXPECT_EQ(22, engine->reverse_asked());
  while (!engine->pending().empty())
    answer(engine->pending()[0].key, engine_status::none);
}

TEST_F(NameServiceTest, ForwardAnswersAreBoundAndAgeToo) {
  name_service* service = make(10, true);
  service->use_clock(fake_clock);
  fake_now_ms = 0;
  service->bound(1);
  ask(service, A);
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));
  ASSERT_TRUE(answer("a.example", engine_status::found, {}, {10, 0, 0, 1}));
  ask(service, B);
  ASSERT_TRUE(answer("10.0.0.2", engine_status::found, {"b.example"}));
  ASSERT_TRUE(answer("b.example", engine_status::found, {}, {10, 0, 0, 2}));
  EXPECT_EQ("b.example", answers.back().second);
  // a.example was let go for b.example: A's name is asked forward again.
  ask(service, A);
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));
  EXPECT_TRUE(answer("a.example", engine_status::found, {}, {10, 0, 0, 1}));
  EXPECT_EQ(3, engine->forward_asked());
  EXPECT_EQ("a.example", answers.back().second);
}

TEST_F(NameServiceTest, AnAnswerFromTheFileStandsInMemoryForTheTimeItHasLeftThere) {
  if (!cache_file_available())
    GTEST_SKIP() << "this build keeps no cache file";
  char folder[] = "/tmp/revname-cache-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  std::string path = std::string(folder) + "/names.db";
  const int64_t start = 1800000000, week = 7 * 24 * 3600;
  // A first run learns A's name, B's "no name" and a failure for C.
  cache_file* file = cache_file_open(path.c_str(), week);
  ASSERT_NE(nullptr, file);
  name_service* first = make(10, false);
  first->use_clock(fake_clock);
  fake_now_ms = 0;
  first->use_file(file, start);
  ask(first, A);
  ask(first, B);
  ask(first, C);
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));
  ASSERT_TRUE(answer("10.0.0.2", engine_status::none));
  ASSERT_TRUE(answer("10.0.0.3", engine_status::try_again));
  first->close_file();
  // A later run, ten seconds before A's name is a week old: B's "no name"
  // is past its day, C's failure was never kept.
  file = cache_file_open(path.c_str(), week);
  ASSERT_NE(nullptr, file);
  name_service* second = make(10, false);
  second->use_clock(fake_clock);
  second->use_file(file, start + week - 10);
  int reverse_before = engine->reverse_asked();
  answers.clear();
  ask(second, A);
  ask(second, B);
  ask(second, C);
  EXPECT_EQ(2, engine->reverse_asked() - reverse_before);
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("a.example", answers[0].second);
  fake_now_ms = 9999;
  ask(second, A);
  EXPECT_EQ(2, engine->reverse_asked() - reverse_before);
  fake_now_ms = 10000;
  ask(second, A);
  EXPECT_EQ(3, engine->reverse_asked() - reverse_before);
  answer("10.0.0.1", engine_status::none);
  answer("10.0.0.2", engine_status::none);
  answer("10.0.0.3", engine_status::none);
  second->close_file();
  for (const char* end : {"", "-wal", "-shm"})
    remove((path + end).c_str());
  rmdir(folder);
}

TEST_F(NameServiceTest, ARefusalIsAskedAgainAWindowOfAnswersLaterAFewTimesAtMost) {
  name_service* service = make(1, false);  // a window of 1
  ask(service, A);
  ask(service, B);  // wait for a slot
  ask(service, C);
  ASSERT_TRUE(engine->fail("10.0.0.1", engine_failure::refused));
  // B takes the slot; A goes again once a window of answers has come,
  // before C, which waits still.
  ASSERT_EQ(2, engine->reverse_asked());
  ASSERT_TRUE(answer("10.0.0.2", engine_status::found, {"b.example"}));
  ASSERT_EQ(3, engine->reverse_asked());
  ASSERT_EQ("10.0.0.1", engine->pending().at(0).key);
  ASSERT_TRUE(engine->fail("10.0.0.1", engine_failure::refused));
  ASSERT_TRUE(answer("10.0.0.3", engine_status::found, {"c.example"}));
  EXPECT_EQ(5, engine->reverse_asked());
  // Nothing else waits now: each failure is asked again at once, four
  // times in all, then the address stays unnamed.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(engine->fail("10.0.0.1", engine_failure::refused)) << i;
  EXPECT_EQ(7, engine->reverse_asked());
  EXPECT_FALSE(service->busy());
  EXPECT_EQ("(none)", answers.back().second);
  EXPECT_EQ(1u, service->counts().failed);
  // A lookup that got no answer was sent again by the engine already.
  const unsigned char D[4] = {10, 0, 0, 4};
  ask(service, D);
  ASSERT_TRUE(engine->fail("10.0.0.4", engine_failure::no_answer));
  EXPECT_EQ(8, engine->reverse_asked());
  EXPECT_FALSE(service->busy());
  EXPECT_EQ(2u, service->counts().failed);
}

TEST_F(NameServiceTest, AnUnansweredLookupIsAskedAgainOnceWhereTheServerWasShownDropping) {
  engine->set_sends_again();
  name_service* service = make(64, true);
  service->use_clock(fake_clock);
  fake_now_ms = 1000;
  const unsigned char D[4] = {10, 0, 0, 4}, E[4] = {10, 0, 0, 5}, F[4] = {10, 0, 0, 6};
  ask(service, D);
  // The resends show drops in a burst, and the window narrows: its queries
  // were dropped at a server past its limit, and it is asked again
  // (nothing else waits: at once), once.
  engine->settle_resends(10, 0);
  service->run(0);
  ASSERT_TRUE(engine->fail("10.0.0.4", engine_failure::no_answer));
  EXPECT_EQ(2, engine->reverse_asked());
  ASSERT_TRUE(engine->fail("10.0.0.4", engine_failure::no_answer));
  EXPECT_EQ(2, engine->reverse_asked());
  EXPECT_FALSE(service->busy());
  EXPECT_EQ("(none)", answers.back().second);
  // Resends of lookups that got no answer at all count as no drop: a
  // forward check that ends after them is asked again all the same, within
  // twice a lookup's longest wait of the narrowing (its life, and a wait
  // before it while the server was still past its limit), and its answer
  // then holds.
  ask(service, E);
  ASSERT_TRUE(answer("10.0.0.5", engine_status::found, {"e.example"}));
  engine->settle_resends(0, 20);
  fake_now_ms += 2 * engine->longest_wait_ms();
  service->run(0);
  ASSERT_TRUE(engine->fail("e.example", engine_failure::no_answer));
  ASSERT_EQ(2, engine->forward_asked());
  ASSERT_TRUE(answer("e.example", engine_status::found, {}, {10, 0, 0, 5}));
  EXPECT_EQ("e.example", answers.back().second);
  // Past that, a lookup unanswered is its zone's (a dead zone's resends
  // show no drops): not asked again.
  fake_now_ms += 1;
  ask(service, F);
  ASSERT_TRUE(engine->fail("10.0.0.6", engine_failure::no_answer));
  EXPECT_EQ(4, engine->reverse_asked());  // D twice, E and F once
  EXPECT_FALSE(service->busy());
  EXPECT_EQ(2u, service->counts().failed);  // D and F, once each
}

TEST_F(NameServiceTest, AbandonedLookupsAnswerTheirWaitersWithNoNameAndTheEngineRunsNoMore) {
  name_service* service = make(1, true);
  ask(service, A);
  ask(service, B);                                                       // waits for a slot
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));  // now checking forward
  ask(service, C);
  service->abandon();
  EXPECT_FALSE(service->busy());
  std::map<std::string, std::string> by_address(answers.begin(), answers.end());
  EXPECT_EQ((std::map<std::string, std::string>{
                {"10.0.0.1", "(none)"}, {"10.0.0.2", "(none)"}, {"10.0.0.3", "(none)"}}),
            by_address);
  service->run(0);  // does not run the engine, whose answers would find no one
  EXPECT_EQ(1, engine->reverse_asked());  // B and C never had a slot
}

TEST_F(NameServiceTest, QueriesTheEngineSendsAgainAreChargedToTheRate) {
  fake_now_ms = 0;
  name_service* service = make(1000, false);
  service->use_clock(fake_clock);
  service->limit_rate(200);  // a token each 5 ms, 10 saved up at most
  ask_many(service, 3, 0, 5);
  EXPECT_EQ(5, engine->reverse_asked());
  // The engine sent the five again: the burst is spent, so a new lookup
  // waits for the next token.
  engine->send_again(5);
  service->run(0);
  ask_many(service, 3, 0, 1, 5);
  EXPECT_EQ(5, engine->reverse_asked());
  fake_now_ms = 5;
  service->run(0);
  EXPECT_EQ(6, engine->reverse_asked());
  while (!engine->pending().empty())
    answer(engine->pending()[0].key, engine_status::none);
}

TEST_F(NameServiceTest, TheEngineIsToldTheRoomTheWindowLeavesEachRun) {
  struct {
    int bound;
    int services;
    int limit;  // queries out at most, the share of the window
  } cases[] = {
      {64, 1, 64},
      {10, 4, 3},
      {3, 4, 1},
  };
  for (const auto& c : cases) {
    shared_window window(c.bound, true, c.services);
    name_service service(engine, c.bound, false, record_answer, nullptr, true, &window);
    service.run(0);
    EXPECT_EQ(c.limit, engine->queries_out_limit()) << c.bound << " over " << c.services;
  }
  // A window that follows the server narrows on a burst of late queries
  // (the resends having shown drops), and the engine hears of it at the
  // next run, as it hears that lookups may now be sent past their tries.
  name_service* service = make(64, false);
  service->run(0);
  EXPECT_EQ(64, engine->queries_out_limit());
  EXPECT_FALSE(engine->past_tries_allowed());
  engine->settle_resends(10, 0);
  engine->send_again(8, 1);
  service->run(0);
  service->run(0);
  EXPECT_EQ(32, engine->queries_out_limit());
  EXPECT_TRUE(engine->past_tries_allowed());
  // Resends that show no drop (a dead zone's) end that.
  engine->settle_resends(0, 20);
  service->run(0);
  service->run(0);
  EXPECT_FALSE(engine->past_tries_allowed());
}

TEST_F(NameServiceTest, AnAnswerEndsASilentSpellAndNewLookupsAreAllSentAgain) {
  name_service* service = make(32, false);
  ask_many(service, 4, 0, 32);
  ASSERT_EQ(32, engine->reverse_asked());
  // A window of lookups in a row unanswered: the server is taken for
  // silent, and only four probes are out (the 32nd lookup and three new
  // ones); the other new ones are settled unasked.
  for (int i = 0; i < 31; ++i)
    ASSERT_TRUE(engine->fail("10.4.0." + std::to_string(i), engine_failure::no_answer)) << i;
  ask_many(service, 4, 1, 8);
  EXPECT_EQ(35, engine->reverse_asked());
  EXPECT_EQ(5u, service->counts().not_asked);
  // The last lookup of the spell is answered: the server is there, and
  // every new lookup is sent, within the window (halved once: 16).
  ASSERT_TRUE(answer("10.4.0.31", engine_status::none));
  ask_many(service, 4, 2, 10);
  EXPECT_EQ(45, engine->reverse_asked());
  EXPECT_EQ(5u, service->counts().not_asked);
  while (!engine->pending().empty())
    answer(engine->pending()[0].key, engine_status::none);
}

TEST_F(NameServiceTest, TheServerIsTakenForDownOnlyOnceItsProbesWentUnansweredToo) {
  // (the fake engine's lookups wait 5 s at most)
  struct {
    int64_t silent_ms;  // since the last answer, when a window ends unanswered in a row
    int asked;          // of the 8 lookups asked then
    unsigned not_asked;
  } cases[] = {
      {1500, 8, 0},  // a server swamped for a while by a dead zone's lookups
      {2600, 4, 0},  // silent: four probes ask, the other lookups wait
      {7600, 4, 4},  // down: the probes' time has gone by too, and lines go on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent_ms);
    fresh_engine();
    fake_now_ms = 0;
    name_service* service = make(16, false);
    service->use_clock(fake_clock);
    ask_many(service, 6, 0, 1);
    ASSERT_TRUE(answer("10.6.0.0", engine_status::none));
    ask_many(service, 6, 0, 16, 1);
    fake_now_ms = c.silent_ms;
    for (int i = 1; i <= 16; ++i)
      ASSERT_TRUE(engine->fail("10.6.0." + std::to_string(i), engine_failure::no_answer)) << i;
    ask_many(service, 6, 1, 8);
    EXPECT_EQ(17 + c.asked, engine->reverse_asked());
    EXPECT_EQ(c.not_asked, service->counts().not_asked);
    while (!engine->pending().empty())
      answer(engine->pending()[0].key, engine_status::none);
  }
}

TEST_F(NameServiceTest, AForwardCheckTheServerRefusedIsAskedAgainAndItsAnswerHolds) {
  name_service* service = make(10, true);
  ask(service, A);
  ASSERT_TRUE(answer("10.0.0.1", engine_status::found, {"a.example"}));
  ASSERT_EQ(1, engine->forward_asked());
  // Refused once; nothing else waits, so it is asked again at once.
  ASSERT_TRUE(engine->fail("a.example", engine_failure::refused));
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(2, engine->forward_asked());
  ASSERT_TRUE(answer("a.example", engine_status::found, {}, {10, 0, 0, 1}));
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("a.example", answers[0].second);
  EXPECT_EQ(1, engine->reverse_asked());
  EXPECT_EQ(0u, service->counts().failed);
}

TEST_F(NameServiceTest, ServerFailuresInABurstAreAZonesAndAreNotAskedAgainWhereRefusalsNarrow) {
  struct {
    engine_failure failure;
    int window_after;
    int reverse_asked;
  } cases[] = {
      {engine_failure::server_failed, 64,
       40},                               // a broken zone's lookups: the server is not at its limit
      {engine_failure::refused, 48, 50},  // a quarter off, and each refused one asked again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    fresh_engine();
    name_service* service = make(64, false);
    ask_many(service, 5, 0, 40);
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(engine->fail("10.5.0." + std::to_string(i), c.failure));
    for (int i = 10; i < 40; ++i)
      ASSERT_TRUE(answer("10.5.0." + std::to_string(i), engine_status::none));
    EXPECT_EQ(c.window_after, service->window());
    EXPECT_EQ(c.reverse_asked, engine->reverse_asked());
  }
}

TEST_F(NameServiceTest, OverAnEngineThatSendsAgainOnlyDroppedQueriesNarrowTheWindow) {
  engine->set_sends_again();
  name_service* service = make(64, false);
  ask_many(service, 5, 0, 40);
  // A dead zone's lookups get no answer while the others do: that is the
  // zone's failure, not the server's load.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(engine->fail("10.5.0." + std::to_string(i), engine_failure::no_answer));
  for (int i = 10; i < 40; ++i)
    ASSERT_TRUE(answer("10.5.0." + std::to_string(i), engine_status::none));
  EXPECT_EQ(64, service->window());
  EXPECT_EQ(10u, service->counts().unanswered);
  // Late queries alone, a dead zone's: no sign of load.
  engine->send_again(20, 10);
  engine->settle_resends(0, 10);
  service->run(0);
  EXPECT_EQ(64, service->window());
  // Queries shown dropped, an eighth of the window (their resends answered
  // in place of them): the load.
  engine->settle_resends(8, 0, 1);
  service->run(0);
  EXPECT_EQ(32, service->window());
}

TEST_F(NameServiceTest, NewLookupsWaitWhileTheEnginesResendsWaitForRoom) {
  // A server that drops what it cannot take: each answer frees room for
  // one query there, and a late one sent again takes it before a new one.
  name_service* service = make(64, false);
  engine->set_resends_waiting(1);
  ask_many(service, 6, 0, 10);
  EXPECT_EQ(0, engine->reverse_asked());
  engine->set_resends_waiting(0);
  service->run(0);
  EXPECT_EQ(10, engine->reverse_asked());
}

TEST_F(NameServiceTest, ByTheClockTheWindowGrowsAtAPeriodsEndThoughNoAnswerCame) {
  // Answers that take seconds: the lookups waiting for room look again
  // when the period ends, and the window, full all the while, has grown
  // fourfold (as it does until the first answer comes).
  engine->set_sends_again();
  fake_now_ms = 1000;
  shared_window window(2000, false, 1);
  services.emplace_back(
      new name_service(engine, 2000, false, record_answer, nullptr, false, &window));
  name_service* service = services.back().get();
  service->use_clock(fake_clock);
  ask_many(service, 7, 0, 1200);
  EXPECT_EQ(256, engine->reverse_asked());
  service->run(0);  // (the first period begins)
  fake_now_ms += 50;
  service->run(-1);
  EXPECT_EQ(150, engine->last_wait_ms());
  EXPECT_EQ(256, engine->reverse_asked());
  fake_now_ms += 150;
  service->run(0);
  EXPECT_EQ(1024, engine->reverse_asked());
  EXPECT_EQ(1024, service->window());
  // Told the time 5 ms before the next period ends, it is told again
  // 20 ms later, not at once and again at every run meanwhile.
  fake_now_ms += 195;
  service->run(0);
  fake_now_ms += 5;
  service->run(-1);
  EXPECT_EQ(15, engine->last_wait_ms());
}

}  // namespace
