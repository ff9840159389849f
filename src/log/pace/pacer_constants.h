// The constants of the pacer (doc/PACING.md, each with its reason there).
#ifndef REVNAME_LOG_PACE_PACER_CONSTANTS_H_
#define REVNAME_LOG_PACE_PACER_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

const int64_t FIRST_RTO_MS = 1000;
const int64_t LEAST_RTO_MS = 24;
const double FIRST_WINDOW = 128;
const double LEAST_WINDOW = 4;
const double DECREASE = 0.5;
const int64_t ETA_LEAST_MS = 4, ETA_MOST_MS = 16, ETA_DIVISOR = 8;
const int EXCESS_SAMPLES = 8;
const int PROBE_QUERIES = 8;
const int LEAST_PROBES = 2;
const int64_t VERDICT_KEPT_MS = 60 * 1000;
const size_t ZONES_KEPT = 65536;
// Sequence numbers whose answers are remembered: more than a window and
// its resends send in a time-out.
const uint64_t ANSWERS_REMEMBERED = 65536;
// Milliseconds whose answers are counted by their arrival: more than a
// lookup's life at the resolver's longest tries (30 s, two tries).
const int64_t ARRIVALS_REMEMBERED_MS = 131072;
const int MOST_TRIES = 8;
// Queries of any kind sent within LEAST_RTO (a scheduling period) among
// which a last try may go: the small datagrams a server's socket holds at
// the system's default receive buffer (212,992 bytes on Linux, each
// counted at up to 1.6 KB) while the server waits for a processor.
const int SOCKET_QUERIES = 128;

#endif  // REVNAME_LOG_PACE_PACER_CONSTANTS_H_
