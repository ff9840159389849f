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
  uint64_t seed;
  bool verify = false;  // each name found checked forward, through the same server
};

// What one run gave.
struct sim_result {
  int64_t took_ms;     // until every lookup ended
  int names;           // addresses named
  int queries;         // sent to the server in all
  int most_queries;    // sent for one address
  int expected_names;  // addresses of zones that answer
};

// Runs the mix's reverse lookups (and forward checks, when it says) with
// a window of at most `bound`
// lookups, fixed or not, and the resolver's timing; false when it did not
// end within the simulated hour.
bool simulate(const sim_mix& mix, int bound, bool fixed, int try_ms, int tries, sim_result* result);

// A mix of the families (doc/PACING.md, "How it is tested"), from a seed.
sim_mix draw_mix(uint64_t seed);

// One line telling a mix, for messages.
std::string describe(const sim_mix& mix);

#endif  // REVNAME_TESTS_PACE_SIMULATION_H_
