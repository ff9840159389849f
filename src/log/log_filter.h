// The streaming filter of revname-log: reads log lines, looks up the
// address of one field of each through a lookup engine, many at once, and
// writes every line in input order as soon as it and all before it are
// done, with the field replaced by the name when there is one.
#ifndef REVNAME_LOG_FILTER_H_
#define REVNAME_LOG_FILTER_H_

#include <cstddef>
#include <cstdint>

#include "services/engine.h"
#include "services/name_service.h"

// Lines read and not yet written at most, in number and in bytes; the
// reader waits while the window is full (a longer line still passes alone).
const size_t MAX_PENDING_LINES = 65536;
const size_t MAX_PENDING_BYTES = 64 * 1024 * 1024;

struct log_filter_counts {
  uint64_t lines;      // lines read
  uint64_t addresses;  // addresses found
  uint64_t names;      // fields replaced by a name
  name_service_counts lookups;
};

struct log_filter_options {
  int field;                    // the field that holds the address, from 1
  bool anywhere;                // every address that stands as a word, not one field
  int concurrency;              // reverse lookups in flight at most
  bool verify;                  // print a name only when its forward lookup holds the address
  bool progress;                // a line of progress on the error stream, drawn over and over
  size_t memory_cache;          // answers kept, of addresses and of names each (0: no bound)
  int cache_days;               // days a name stands, in memory and in the cache file
  const char* cache_path;       // the cache file, or null
  int64_t now_s;                // the time of the run for the cache file, seconds since 1970
  const lookup_engine* engine;  // not started yet
};

// Filters the inputs in order (paths; "-" is the standard input) to the
// standard output, replacing the address of the options' field. Answers 0
// when every input was read to its end, 1 when one could not be opened or
// read (a message names it; the other inputs are still filtered), -1 when
// the filter could not start (no memory, no lock or no engine).
int filter_logs(const char* const* paths, int count, const log_filter_options* options,
                log_filter_counts* counts);

#endif  // REVNAME_LOG_FILTER_H_
