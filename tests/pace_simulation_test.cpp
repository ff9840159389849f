// The pacing over simulated servers: fixed mixes and mixes drawn from the
// families of doc/PACING.md, each run at the default window and at fixed
// windows of 64, 256 and 2,048 (see pace_simulation.h).
#include "pace_simulation.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Debian's resolver: a first try of 5 s, two tries.
const int TRY_MS = 5000, TRIES = 2;
const int DEFAULT_BOUND = 10000;

struct compared {
  sim_result paced, best;
  int best_window;
};

compared compare(const sim_mix& mix) {
  compared c = {};
  EXPECT_TRUE(simulate(mix, DEFAULT_BOUND, false, TRY_MS, TRIES, &c.paced)) << describe(mix);
  for (int window : {64, 256, 2048}) {
    sim_result fixed = {};
    EXPECT_TRUE(simulate(mix, window, true, TRY_MS, TRIES, &fixed)) << describe(mix);
    bool better = c.best_window == 0 || fixed.names > c.best.names ||
                  (fixed.names == c.best.names && fixed.took_ms < c.best.took_ms);
    if (better) {
      c.best = fixed;
      c.best_window = window;
    }
  }
  return c;
}

TEST(PaceSimulation, EveryLookupEndsWithinItsTriesAndTheSameSeedGivesTheSameRun) {
  sim_mix mix = draw_mix(7);
  sim_result first = {}, again = {};
  ASSERT_TRUE(simulate(mix, DEFAULT_BOUND, false, TRY_MS, TRIES, &first));
  ASSERT_TRUE(simulate(mix, DEFAULT_BOUND, false, TRY_MS, TRIES, &again));
  EXPECT_EQ(first.took_ms, again.took_ms);
  EXPECT_EQ(first.names, again.names);
  EXPECT_EQ(first.queries, again.queries);
  EXPECT_LE(first.most_queries, TRIES);
}

// Mixes drawn from the families: the figures of each, and the worst.
TEST(PaceSimulation, DrawnMixesAgainstTheBestFixedWindow) {
  double worst_ratio = 0;
  int short_names = 0;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    sim_mix mix = draw_mix(seed);
    compared c = compare(mix);
    double ratio = static_cast<double>(c.paced.took_ms) / static_cast<double>(c.best.took_ms);
    worst_ratio = ratio > worst_ratio ? ratio : worst_ratio;
    short_names += c.best.names > c.paced.names ? c.best.names - c.paced.names : 0;
    printf("%s\n  default %.1f s, %d of %d named; best fixed (%d) %.1f s, %d named: %.2f x\n",
           describe(mix).c_str(), c.paced.took_ms / 1000.0, c.paced.names, c.paced.expected_names,
           c.best_window, c.best.took_ms / 1000.0, c.best.names, ratio);
    EXPECT_LE(c.paced.most_queries, TRIES) << describe(mix);
  }
  printf("worst: %.2f x the best fixed window; %d names fewer in all\n", worst_ratio, short_names);
}

}  // namespace
