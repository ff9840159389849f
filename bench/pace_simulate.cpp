// Runs the pacing over mixes drawn from the simulator's families, each at
// the default window and at fixed ones, and prints each mix's figures, the
// worst ratio and how many mixes the default named fewer names in than the
// best fixed window. New seeds each run unless a first seed is given.
//
//   pace_simulate COUNT [FIRST_SEED]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pace_simulation.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || atoi(argv[1]) <= 0) {
    fputs("usage: pace_simulate COUNT [FIRST_SEED]\n", stderr);
    return 2;
  }
  int count = atoi(argv[1]);
  uint64_t first =
      argc == 3
          ? strtoull(argv[2], nullptr, 10)
          : static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  double worst = 0;
  int short_of_names = 0, unended = 0;
  for (int i = 0; i < count; ++i) {
    sim_mix mix = draw_mix(first + static_cast<uint64_t>(i));
    sim_comparison c = compare_windows(mix);
    for (bool ended : c.ended)
      unended += !ended;
    printf("%s\n", describe(mix, c).c_str());
    fflush(stdout);
    worst = c.ratio > worst ? c.ratio : worst;
    short_of_names += c.names_short;
  }
  printf("%d mixes from seed %llu: worst %.2f x the best fixed window; %d short of its names%s\n",
         count, static_cast<unsigned long long>(first), worst, short_of_names,
         unended ? "; some runs did not end within the simulated hour" : "");
  return unended ? 1 : 0;
}
