// The server's rate: when it falls (a server past a rate, not one past a
// limit of queries at once, nor a few silent names), how it climbs back,
// and the bucket every query then spends from.
#include "log/pace/server_rate.h"

#include <gtest/gtest.h>

namespace {

const int64_t TIMEOUT_MS = 24;

// What the server held of ours when an answered query came: 4 a
// millisecond over a round trip of 5 ms.
const int HELD = 20;

// Counted queries sent and answered (or gone late) at a steady pace.
struct steady_server {
  server_rate rate;
  counts_by_ms arrivals{4096};  // the answers by the time each arrived
  uint64_t sequence = 1;
  int64_t now_ms = 0;
  // `queries` each `every` milliseconds for `ms` milliseconds, of which
  // `answered` are answered within the millisecond and the rest go late,
  // the server holding `late_held` of ours when those came.
  void run(int queries, int answered, int64_t ms, int every = 1, int late_held = 0) {
    for (int64_t end = now_ms + ms; now_ms < end; ++now_ms) {
      for (int i = 0; i < (now_ms % every == 0 ? queries : 0); ++i, ++sequence) {
        rate.sent(sequence, true, 0, now_ms);
        if (i < answered) {
          rate.answered(sequence, HELD, now_ms);
          arrivals.add(now_ms, 1);
        } else {
          rate.late(sequence, late_held, now_ms);
        }
      }
      rate.look(now_ms, TIMEOUT_MS, arrivals);
    }
  }
};

TEST(ServerRate, FallsWhereTheServerStopsAnsweringMostNotAtAStepOrAFewSilentNames) {
  const struct {
    const char* what;
    int queries, answered, every;  // after a second of 4 a millisecond, all answered
    int late_held;                 // what the server held of ours when the late ones came
    bool falls;
  } cases[] = {
      {"past a rate: nearly all dropped", 4, 0, 1, 0, true},
      {"a tenth let through", 10, 1, 1, 2, true},
      {"past a limit of queries at once: as many answered as before", 12, 4, 1, HELD, false},
      {"past a limit of queries at once, fewer sent", 4, 0, 1, HELD, false},
      {"a few lookups left, silent names", 1, 0, 4, 0, false},
      {"a third unanswered", 6, 4, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    steady_server server;
    server.run(4, 4, 1000);
    EXPECT_FALSE(server.rate.found());
    server.run(c.queries, c.answered, 200, c.every, c.late_held);
    EXPECT_EQ(c.falls, server.rate.found());
  }
}

TEST(ServerRate, FallenItClimbsBackByRoundsThenQueriesGoAtItsRateOnly) {
  steady_server server;
  server.run(4, 4, 1000);
  server.run(4, 0, 100);
  ASSERT_TRUE(server.rate.found());
  // (4,000 answers over the horizon: 2,000 a second to climb back to)
  EXPECT_FALSE(server.rate.climbed());
  double fallen = server.rate.per_second();
  EXPECT_LT(fallen, 100);
  for (int round = 0; round < 20 && server.rate.per_second() < 2000; ++round) {
    double before = server.rate.per_second();
    server.rate.round_ended();
    EXPECT_EQ(std::min(2000.0, 2 * before), server.rate.per_second());
  }
  EXPECT_EQ(2000, server.rate.per_second());
  EXPECT_FALSE(server.rate.climbed());  // (not until the server answers again)
  server.run(1, 1, 2 * TIMEOUT_MS + 30);
  EXPECT_TRUE(server.rate.climbed());
  // About 2,000 a second (growing by an eighth over each horizon), a
  // scheduling period's worth (24 ms) saved up at most.
  int64_t now = server.now_ms + 1000;
  int sent = 0;
  while (server.rate.allows(now)) {
    server.rate.spend();
    ++sent;
  }
  EXPECT_NEAR(50, sent, 4);
  EXPECT_EQ(1, server.rate.wait_ms(now));
  for (int64_t ms = now + 1; ms <= now + 1000; ++ms)
    for (; server.rate.allows(ms); ++sent)
      server.rate.spend();
  EXPECT_GT(sent, 50 + 2000);
  EXPECT_LT(sent, 50 + 2000 * (1 + 2.0 / 16));
}

}  // namespace
