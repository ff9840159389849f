// A simulated recursive name server, on a fake clock, driving the real
// pacer and query schedule, its lookups admitted as the name service
// admits them (in order, a zone in doubt held apart): a run of thousands
// of lookups over hundreds of zones takes milliseconds, the same every
// time for the same seed. The tests draw mixes of zones from families and
// compare the default window with fixed ones.
#ifndef REVNAME_TESTS_PACE_SIMULATION_H_
#define REVNAME_TESTS_PACE_SIMULATION_H_

#include <cstdint>
#include <string>
#include <vector>

// What a zone's servers do, seen through the recursive server.
enum class sim_zone_kind {
  answers,   // a PTR record for each address
  nxdomain,  // no name: a definite answer
  dead,      // silent: the server gives SERVFAIL after its own give-up time
  lame,      // broken: SERVFAIL after the zone's delay
};

struct sim_zone {
  sim_zone_kind kind;
  int delay_ms;             // the server's round trip for the zone
  int jitter_ms;            // added at random, 0 to this
  double silent_names = 0;  // the share of its names that never answer (a
                            // delegation of a few addresses to dead servers)
};

// A mix: zones, the clients spread over them, the path and the server's
// own limits (0: none).
struct sim_mix {
  std::vector<sim_zone> zones;
  int clients;
  double loss;          // of queries and replies on the way, each
  int give_up_ms;       // a dead zone's SERVFAIL comes this long after the query
  int most_at_once;     // queries being resolved at once, past which it...
  bool refuse_past;     // ...refuses (dnsmasq), or drops (unbound)
  int rate_per_second;  // queries a second from the client, past which it drops
  // ...and how it counts them: each calendar second alone, or (unbound's
  // ip-ratelimit, as it answers) the queries it took in this second and
  // the one before, halved, one in ten past the rate let through
  bool rate_over_two_seconds = false;
  int limits_last_ms = 0;  // the two limits above hold this long from the start (0: all along)
  int try_ms = 0;          // the resolver's first try (0: SIM_TRY_MS)
  uint64_t seed;
  bool verify = false;  // each name found checked forward, through the same server
  // The clients a zone after another (a scan of addresses, a /24 at a
  // time), not spread at random over the zones.
  bool clients_in_order = false;
  // The machine loaded (revname-log's and, through loopback, the
  // server's): each process runs for a while, then waits up to this long
  // for a processor (0: never), about half the time. Meanwhile revname-log
  // reads no answer and sends nothing; the server reads no query and sends
  // no answer, each query it holds counted against its limit until its
  // answer leaves.
  int machine_waits_ms = 0;
  // revname-log's lookup threads, the addresses split among them by a
  // hash, each with its share of the one window and its own turns.
  int services = 1;
};

// What one run gave.
struct sim_result {
  int64_t took_ms;     // until every lookup ended
  int names;           // addresses named
  int queries;         // sent to the server in all
  int most_queries;    // sent for one address
  int expected_names;  // addresses of zones that answer
  // Of those not named: failed unasked (a verdict of their zone, or the
  // server taken for down), and ended unanswered with fewer queries than
  // the tries allow.
  int unasked, short_of_tries;
};

// Runs the mix's reverse lookups (and forward checks, when it says) with
// a window of at most `bound`
// lookups, fixed or not, and the resolver's timing; false when it did not
// end within the simulated hour.
bool simulate(const sim_mix& mix, int bound, bool fixed, int try_ms, int tries, sim_result* result);

// A mix of the families (doc/PACING.md, "How it is tested"), from a seed.
sim_mix draw_mix(uint64_t seed);

// Debian's resolver: a first try of 5 s, two tries; the default window's
// bound and the fixed windows it is compared with.
const int SIM_TRY_MS = 5000, SIM_TRIES = 2;
const int SIM_DEFAULT_BOUND = 10000;
const int SIM_FIXED_WINDOWS[] = {64, 256, 2048};
const int SIM_FIXED_COUNT = 3;

// A mix run at the default window and at each fixed one, against the
// fastest fixed window of those that name as many as the most any names
// (within what random loss moves: a name in a thousand, and three
// standard deviations of the difference of two runs' names lost to it).
struct sim_comparison {
  sim_result paced;
  sim_result fixed[SIM_FIXED_COUNT];
  bool ended[1 + SIM_FIXED_COUNT];  // the default's run, then each fixed one's
  int best;                         // index of the fixed window compared with
  double ratio;                     // the default's time over that window's
  bool names_short;                 // the default named fewer than it, past the slack
};
sim_comparison compare_windows(const sim_mix& mix);

// The comparison in two lines, for the test's and the benchmark's output.
std::string describe(const sim_mix& mix, const sim_comparison& comparison);

// One line telling a mix, for messages.
std::string describe(const sim_mix& mix);

#endif  // REVNAME_TESTS_PACE_SIMULATION_H_
