// The pacing over simulated servers: fixed mixes and mixes drawn from the
// families of doc/PACING.md, each run at the default window and at fixed
// windows of 64, 256 and 2,048 (see pace_simulation.h). What must hold
// is asserted; how the default compares with the fixed windows is printed,
// as a benchmark's figures are.
#include "pace_simulation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// Runs a mix at the default and at each fixed window, checks what must
// hold of every run (each ends, and queries a name no more than the tries
// allow; the default's, as many when it gets no answer), prints the
// comparison and gives it.
sim_comparison compare(const sim_mix& mix) {
  sim_comparison c = compare_windows(mix);
  for (bool ended : c.ended)
    EXPECT_TRUE(ended) << describe(mix);
  // (a try is a query: a lookup of the default that ends unanswered has
  // sent them all; a fixed window past a refusing server's limit may
  // still starve some, which the comparison leaves to it)
  EXPECT_LE(c.paced.most_queries, SIM_TRIES) << describe(mix);
  EXPECT_EQ(0, c.paced.short_of_tries) << describe(mix);
  for (const sim_result& fixed : c.fixed)
    EXPECT_LE(fixed.most_queries, SIM_TRIES) << describe(mix);
  printf("%s\n", describe(mix, c).c_str());
  return c;
}

TEST(PaceSimulation, TheSameSeedGivesTheSameRun) {
  // (each run's zones are known by a hash under a key of its own, so that
  // nothing may follow the order of that hash; over several threads too)
  for (uint64_t seed = 7; seed < 15; ++seed) {
    for (int services : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << seed << " " << services);
      sim_mix mix = draw_mix(seed);
      mix.services = services;
      sim_result first = {}, again = {};
      ASSERT_TRUE(simulate(mix, SIM_DEFAULT_BOUND, false, SIM_TRY_MS, SIM_TRIES, &first));
      ASSERT_TRUE(simulate(mix, SIM_DEFAULT_BOUND, false, SIM_TRY_MS, SIM_TRIES, &again));
      EXPECT_EQ(first.took_ms, again.took_ms);
      EXPECT_EQ(first.names, again.names);
      EXPECT_EQ(first.queries, again.queries);
    }
  }
}

sim_mix mix_of(std::vector<sim_zone> zones, int clients, double loss, int most_at_once,
               bool refuse_past, int rate) {
  sim_mix mix;
  mix.zones = std::move(zones);
  mix.clients = clients;
  mix.loss = loss;
  mix.give_up_ms = 3000;
  mix.most_at_once = most_at_once;
  mix.refuse_past = refuse_past;
  mix.rate_per_second = rate;
  mix.seed = 1;
  return mix;
}

// Mixes of the servers and zones users have.
TEST(PaceSimulation, FixedMixes) {
  std::vector<sim_zone> internet;  // fast, slow and lossy, dead, lame, empty
  for (int i = 0; i < 77; ++i) {
    static const sim_zone kinds[] = {
        {sim_zone_kind::answers, 10, 0},  {sim_zone_kind::answers, 150, 100},
        {sim_zone_kind::dead, 0, 0},      {sim_zone_kind::lame, 20, 0},
        {sim_zone_kind::nxdomain, 10, 0}, {sim_zone_kind::answers, 10, 0}};
    internet.push_back(kinds[i % 6]);
  }
  std::vector<sim_zone> steady(40, {sim_zone_kind::answers, 20, 0});
  std::vector<sim_zone> near(12, {sim_zone_kind::answers, 5, 0});
  const sim_mix mixes[] = {
      mix_of(internet, 10000, 0.01, 1024, false, 0),  // a recursive server that drops past a bound
      mix_of(steady, 10000, 0, 0, false, 0),          // one steady pace, no limit
      mix_of(steady, 10000, 0, 150, true, 0),         // refusing past 150 at once, as dnsmasq
      mix_of(steady, 10000, 0, 0, false, 2000),       // a rate a client
      mix_of(internet, 10000, 0.01, 150, true, 0),
      mix_of(near, 3000, 0, 64, false, 0),  // drops past 64 at once, 5 ms away
  };
  for (const sim_mix& mix : mixes)
    compare(mix);
  // One name in five silent in every zone (the zones answer), and answers
  // spread over a second within one zone: neither is the server's load.
  std::vector<sim_zone> some_silent(8, {sim_zone_kind::answers, 20, 0, 0.2});
  sim_mix silent_names = mix_of(some_silent, 2000, 0, 0, false, 0);
  silent_names.give_up_ms = 0;  // (the server, too, never answers them)
  compare(silent_names);
  std::vector<sim_zone> spread(4, {sim_zone_kind::answers, 300, 1000});
  compare(mix_of(spread, 1000, 0, 0, false, 0));
  // The same server, each name checked forward as revname-log checks it.
  sim_mix checked = mix_of(near, 3000, 0, 64, false, 0);
  checked.verify = true;
  compare(checked);
  // And with the machine loaded: answers read late and in bursts, and the
  // server's let go late.
  checked.machine_waits_ms = 24;
  compare(checked);
  // The same server dropping past 64 at once, tries of 30 s, the clients
  // a zone after another: the first lookups of each new zone are dropped
  // where the window passes 64, before the zone ever answered. One of
  // them sent again at once shows the zone answers, and none waits out
  // its try as a dead zone's would.
  sim_mix scan =
      mix_of(std::vector<sim_zone>(12, {sim_zone_kind::answers, 5, 0}), 3000, 0, 64, false, 0);
  scan.clients_in_order = true;
  scan.try_ms = 30000;
  scan.verify = true;
  EXPECT_LT(compare(scan).paced.took_ms, scan.try_ms) << describe(scan);
  // A load that lifts, each name checked forward: a server dropping past
  // 32 at once for its first 3 s; past 4 for 0.8 s, tries of 1 s; past 4
  // for 2.5 s, tries of 2 s (the first window's lookups in zones that had
  // not answered yet, their last tries at the end of their first). Every
  // name comes: each last try went where the server had let one go.
  struct {
    int most_at_once, clients, lasts_ms, try_ms;
  } loads[] = {{32, 20000, 3000, 5000}, {4, 3000, 800, 1000}, {4, 3000, 2500, 2000}};
  std::vector<sim_zone> eighty(80, {sim_zone_kind::answers, 5, 0});
  // The same on a loaded machine, and over two and four lookup threads
  // (a thread that waits for a processor reads its answers late: only
  // those that arrived after a query was sent show room the server had
  // then).
  for (const auto& load : loads) {
    for (int services : {1, 2, 4}) {
      for (int waits_ms : {0, 24}) {
        sim_mix mix = mix_of(eighty, load.clients, 0, load.most_at_once, false, 0);
        mix.limits_last_ms = load.lasts_ms;
        mix.try_ms = load.try_ms;
        mix.verify = true;
        mix.machine_waits_ms = waits_ms;
        mix.services = services;
        sim_result paced = compare(mix).paced;
        EXPECT_EQ(paced.expected_names, paced.names) << describe(mix);
      }
    }
  }
}

// Mixes drawn from the families: the figures of each, and the worst.
TEST(PaceSimulation, DrawnMixes) {
  double worst = 0;
  int short_of_names = 0;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    sim_comparison c = compare(draw_mix(seed));
    short_of_names += c.names_short;
    worst = std::max(worst, c.ratio);
  }
  printf("worst: %.2f x the best fixed window; %d mixes of 24 short of its names\n", worst,
         short_of_names);
}

}  // namespace
