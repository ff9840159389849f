// The window of lookups in flight: how it grows while answers come, and
// how it narrows when the server drops queries or fails them in a burst;
// and the window that services on several threads share.
#include "log/pace/lookup_window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log/pace/shared_window.h"

namespace {

TEST(LookupWindow, GrowsFastWhileNothingIsLostThenSlowly) {
  lookup_window window(100000, false);
  int first = window.size();
  EXPECT_LE(first, 256);  // modest at first
  for (int i = 0; i < first; ++i)
    window.answered(window.size());
  EXPECT_GE(window.size(), 2 * first);  // a round trip of answers at least doubles it
  window.lost();
  int halved = window.size();
  for (int i = 0; i < 2 * halved; ++i)
    window.answered(window.size());
  // Past a loss, a round trip of answers adds about one: two, two.
  EXPECT_GE(window.size(), halved + 1);
  EXPECT_LE(window.size(), halved + 2);
}

TEST(LookupWindow, HalvesAtOnceOnALossButOnceAWindow) {
  lookup_window window(100000, false);
  for (int i = 0; i < 2000; ++i)
    window.answered(window.size());
  int before = window.size();
  window.lost();
  EXPECT_EQ(before / 2, window.size());
  // The other queries of the same burst say nothing new.
  for (int i = 0; i < 100; ++i)
    window.lost();
  EXPECT_EQ(before / 2, window.size());
  for (int i = 0; i < before / 2; ++i)
    window.answered(window.size());
  window.lost();
  EXPECT_LT(window.size(), before / 2);
  EXPECT_GE(window.smallest(), 4);
  EXPECT_GE(window.largest(), before);
}

TEST(LookupWindow, RefusalsNarrowItOnlyInABurst) {
  lookup_window window(1000, false);
  for (int i = 0; i < 1000; ++i)
    window.answered(window.size());
  ASSERT_EQ(1000, window.size());  // at its bound
  // A zone that fails now and then: one failure in many answers.
  for (int round = 0; round < 20; ++round) {
    window.refused();
    for (int i = 0; i < 300; ++i)
      window.answered(window.size());
  }
  EXPECT_EQ(1000, window.size());
  // A burst: an eighth of the window narrows it by a quarter, once.
  for (int i = 0; i < 130; ++i)
    window.refused();
  EXPECT_EQ(750, window.size());
}

TEST(LookupWindow, ItGrowsOnlyWhileInUse) {
  lookup_window window(100000, false);
  int first = window.size();
  // A lookup now and then, as a quiet log's: the server is never tested.
  for (int i = 0; i < 10000; ++i)
    window.answered(1);
  EXPECT_EQ(first, window.size());
  window.answered(first / 2);
  EXPECT_GT(window.size(), first);
}

TEST(LookupWindow, AServerThatAnswersNothingNarrowsItOnce) {
  lookup_window window(100000, false);
  int first = window.size();
  // Down, not loaded: every lookup times out, no answer comes between.
  for (int i = 0; i < 10000; ++i)
    window.lost();
  EXPECT_EQ(first / 2, window.size());
  // Answers again: losses narrow it again after a window of them.
  for (int i = 0; i < first / 2; ++i)
    window.answered(window.size());
  window.lost();
  EXPECT_LT(window.size(), first / 2);
}

TEST(LookupWindow, AFixedWindowStaysAtItsBound) {
  lookup_window window(64, true);
  EXPECT_EQ(64, window.size());
  window.lost();
  for (int i = 0; i < 100; ++i)
    window.answered(window.size());
  EXPECT_EQ(64, window.size());
  lookup_window small(3, false);
  EXPECT_EQ(3, small.size());
  for (int i = 0; i < 10; ++i)
    small.answered(small.size());
  EXPECT_EQ(3, small.size());
}

// A window at its bound of 1000.
lookup_window full_window() {
  lookup_window window(1000, false);
  for (int i = 0; i < 1000; ++i)
    window.answered(window.size());
  return window;
}

TEST(LookupWindow, DropsNarrowItInABurstOnlyAndOnceForTheQueriesOutThen) {
  lookup_window window = full_window();
  ASSERT_EQ(1000, window.size());
  // A link that loses one query in fifty: never an eighth of a window's
  // worth.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i)
      window.answered(window.size());
    window.dropped(1, round, round);
  }
  EXPECT_EQ(1000, window.size());
  // A burst, an eighth of the answers, found at 1500: it halves then.
  for (int i = 0; i < 875; ++i)
    window.answered(1);  // (not in use: no growth)
  window.dropped(125, 1000, 1500);
  EXPECT_EQ(500, window.size());
  // The rest of the burst, sent before 1500, found later still.
  for (int64_t sent : {1000, 1200, 1499})
    window.dropped(100, sent, 1600);
  EXPECT_EQ(500, window.size());
  // A burst of queries sent since it narrowed says something new.
  for (int i = 0; i < 200; ++i)
    window.answered(1);
  window.dropped(70, 1500, 1700);
  EXPECT_EQ(250, window.size());
}

TEST(LookupWindow, LateQueriesNarrowItOnlyInABurstWhereResendsShowDrops) {
  // A dead zone's lookups, a far zone's slow answers: late in bursts,
  // while the others' answers keep coming, and their resends show no
  // drops (unanswered too, or the first answer came).
  lookup_window window = full_window();
  window.grow_by_the_clock();
  for (int64_t now = 1000; now < 5000; now += 100) {
    window.late(300, now - 200, now);
    for (int i = 0; i < 50; ++i)
      window.answered(window.size(), now);
  }
  window.resends_settled(0, 100);
  EXPECT_EQ(1000, window.size());
  EXPECT_FALSE(window.drops_shown());
  // Where the resends show drops, a burst is a server dropping what it
  // cannot take: an eighth of the window late in a period halves it.
  window.resends_settled(10, 0);
  EXPECT_TRUE(window.drops_shown());
  window.answered(1, 5000);
  window.late(60, 4900, 5050);
  EXPECT_EQ(1000, window.size());
  window.late(65, 4900, 5100);
  EXPECT_EQ(500, window.size());
  // The rest of those out then say nothing new; those sent since do.
  window.late(500, 5000, 5150);
  EXPECT_EQ(500, window.size());
  window.answered(1, 5200);
  window.late(70, 5200, 5300);
  EXPECT_EQ(250, window.size());
}

TEST(LookupWindow, SlowStartByTheClockDoublesEachPeriodInUseUntilLateOrFull) {
  // Ten periods of 200 ms, each with `answers` answers while `out`
  // lookups are out (`overdue` of them overdue) and `late` queries go late,
  // the clock looked at in the middle of each; the size at the end of each.
  struct period {
    int answers, out, overdue, late;
  };
  struct slow_start_case {
    const char* what;
    std::vector<period> periods;
    std::vector<int> sizes;
  } cases[] = {
      // Answers after seconds, a few a period: doubles however few came.
      {"slow answers", {{5, 256, 0, 0}, {5, 512, 0, 0}, {5, 1024, 0, 0}}, {512, 1024, 2048}},
      // or none yet (the first come after 300 ms and more), while the
      // lookups out fill it
      {"no answer yet", {{0, 256, 0, 0}, {0, 512, 0, 0}, {0, 100, 0, 0}}, {512, 1024, 1024}},
      // Half of it out at least, or it is not in use.
      {"not in use", {{5, 100, 0, 0}, {5, 127, 0, 0}, {5, 128, 0, 0}}, {256, 256, 512}},
      // A dead zone's lookups: no growth while an eighth out are overdue.
      {"overdue", {{5, 256, 33, 0}, {5, 256, 32, 0}}, {256, 512}},
      // Late queries, an eighth of the answers: slow start is over, at
      // the size it has (the late ones were sent before it last doubled;
      // after a period that showed nothing amiss, it grows by the answer
      // too, here by 100).
      {"late burst",
       {{50, 256, 0, 0}, {50, 512, 0, 0}, {50, 1024, 0, 7}, {50, 1024, 0, 0}},
       {512, 1024, 1124, 1124}},
      // Or a sixteenth of the window, however many answers came.
      {"late sixteenth", {{50, 256, 0, 0}, {300, 200, 0, 32}, {50, 512, 0, 0}}, {512, 512, 512}},
      // One late query in many answers (a lost packet) does not end it.
      {"a late query", {{50, 256, 0, 0}, {50, 512, 0, 1}}, {512, 1024}},
      // A window of answers a period, then no quarter more when it doubled:
      // the server's pipe is full at the size before.
      // (then past slow start, it grows by the answer: not in use here)
      {"full pipe",
       {{400, 256, 0, 0}, {600, 512, 0, 0}, {700, 1024, 0, 0}, {700, 100, 0, 0}},
       {512, 1024, 512, 512}},
      // A doubling that brought nearly twice the answers: the server took
      // all it was given, and it grows fourfold, again while it does.
      {"answers in step",
       {{300, 256, 0, 0}, {600, 512, 0, 0}, {1200, 2048, 0, 0}},
       {512, 2048, 8192}},
      // Answers in step, but the period before held less than a window of
      // them: the round trip is longer than a period, they say nothing.
      {"in step, slow", {{100, 256, 0, 0}, {200, 512, 0, 0}}, {512, 1024}},
  };
  for (const slow_start_case& c : cases) {
    SCOPED_TRACE(c.what);
    lookup_window window(100000, false);
    window.grow_by_the_clock();
    ASSERT_EQ(256, window.size());
    std::vector<int> sizes;
    int64_t now = 1000;
    window.answered(1, now);  // the first period starts
    for (const period& p : c.periods) {
      window.late(p.late, now - 100, now + 100);
      window.clock_passed(p.out, now + 50, p.overdue);
      for (int i = 0; i < p.answers; ++i)
        window.answered(p.out, now + 100 + i * 90 / p.answers, p.overdue);
      now += 200;
      window.answered(1, now);  // the next period: the last one's outcome
      sizes.push_back(window.size());
    }
    EXPECT_EQ(c.sizes, sizes);
  }
}

TEST(LookupWindow, ByTheClockItGrowsFourfoldAPeriodUntilTheFirstAnswerThenDoubles) {
  lookup_window window(100000, false);
  window.grow_by_the_clock();
  window.clock_passed(100, 1000, 0);  // the first period starts
  window.clock_passed(100, 1200, 0);  // (half of it not out: not in use)
  EXPECT_EQ(256, window.size());
  window.clock_passed(256, 1300, 0);
  window.clock_passed(256, 1400, 0);
  EXPECT_EQ(1024, window.size());
  window.clock_passed(1024, 1600, 0);
  EXPECT_EQ(4096, window.size());
  window.answered(4096, 1700);  // the first answer, after 700 ms
  window.clock_passed(4096, 1800, 0);
  EXPECT_EQ(8192, window.size());
}

TEST(LookupWindow, ItAtMostDoublesInTheTimeALossTakesToShow) {
  lookup_window window(100000, false);
  int first = window.size();
  // A loopback server answers thousands within the shortest resend wait.
  for (int i = 0; i < 5000; ++i)
    window.answered(window.size(), 1000 + i / 100);
  EXPECT_EQ(2 * first, window.size());
  window.answered(window.size(), 1200);  // the next period
  for (int i = 0; i < 5000; ++i)
    window.answered(window.size(), 1200);
  EXPECT_EQ(4 * first, window.size());
}

// A service's share of the window: at least one lookup, and the shares
// together cover the window, whatever its size against the service count.
TEST(SharedWindow, EachServicesShareIsAtLeastOneAndTheSharesCoverTheWindow) {
  struct {
    int size;
    int services;
    int share;
  } cases[] = {
      {256, 4, 64}, {10, 4, 3},  // not a multiple: rounded up
      {3, 4, 1},                 // fewer lookups than services
      {1, 64, 1},   {7, 1, 7},
  };
  for (const auto& c : cases) {
    shared_window window(c.size, true, c.services);
    ASSERT_TRUE(window.ready());
    EXPECT_EQ(c.size, window.size());
    EXPECT_EQ(c.share, window.share()) << c.size << " over " << c.services;
  }
}

}  // namespace

// Four services on threads of their own share one window: every answer
// counts once, from whichever thread it comes, and each service keeps to
// a fourth of the window.
TEST(SharedWindow, EveryServicesAnswersMoveOneWindowAndEachHasAnEvenShare) {
  shared_window window(100000, false, 4);
  ASSERT_TRUE(window.ready());
  int first = window.size();
  EXPECT_EQ((first + 3) / 4, window.share());
  for (int i = 0; i < 2000; ++i)
    window.lookup_sent();  // the window in use: answers grow it
  const int ANSWERS = 50;
  std::vector<std::thread> services;
  for (int s = 0; s < 4; ++s) {
    services.emplace_back([&] {
      for (int i = 0; i < ANSWERS; ++i)
        window.answered(-1);  // (no clock: no bound on growth in time)
    });
  }
  for (std::thread& service : services)
    service.join();
  // Slow start: two more for each of the 200 answers, none lost to a race.
  EXPECT_EQ(first + 2 * 4 * ANSWERS, window.size());
  EXPECT_EQ((window.size() + 3) / 4, window.share());
  window.lost();  // one service's loss narrows the window of all
  EXPECT_EQ((first + 2 * 4 * ANSWERS) / 2, window.size());
  EXPECT_EQ(first + 2 * 4 * ANSWERS, window.largest());
  // Each warning is said by one service only.
  EXPECT_TRUE(window.first_to_warn_of_load());
  EXPECT_FALSE(window.first_to_warn_of_load());
  EXPECT_TRUE(window.first_to_warn_of_silence());
  EXPECT_FALSE(window.first_to_warn_of_silence());
}
