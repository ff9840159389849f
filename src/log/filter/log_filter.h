// The streaming filter of revname-log: reads log lines, looks up the
// addresses each holds through a lookup engine, many at once, and writes
// every line in input order as soon as it and all before it are done, with
// the addresses replaced by their names where there are names.
#ifndef REVNAME_LOG_FILTER_LOG_FILTER_H_
#define REVNAME_LOG_FILTER_LOG_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "log/engine/engine.h"
#include "log/filter/line_reader.h"
#include "log/filter/line_resolver.h"
#include "log/filter/line_store.h"
#include "log/filter/line_window.h"
#include "log/filter/output.h"
#include "log/filter/progress_display.h"
#include "log/names/name_service.h"
#include "log/pace/shared_window.h"

// The bounds of the window by default: a longer line still passes alone.
const size_t MAX_PENDING_LINES = 65536;
const size_t MAX_PENDING_BYTES = 64 * 1024 * 1024;

// How a run of revname-log ended, its exit status; a signal that stopped
// it gives 128 and its number instead (130 for SIGINT, 143 for SIGTERM).
enum log_status {
  LOG_DONE = 0,          // every input was read to its end
  LOG_INPUT_FAILED = 1,  // an input could not be opened or read (a message names it)
  LOG_BAD_USAGE = 2,     // the command line is wrong
  LOG_OUTPUT_FAILED =
      3,  // the output could not be written (a message says why, but for a closed pipe)
  LOG_CANNOT_START = 4,   // no memory, thread, lock or engine to start with
  LOG_OUT_OF_MEMORY = 5,  // memory ran out where the run cannot do without
};

struct log_filter_counts {
  uint64_t lines;        // lines read
  uint64_t addresses;    // addresses found
  uint64_t names;        // lines written with a name in them
  uint64_t json_passed;  // --json: lines with no address at the path (or no object for the name)
  uint64_t skipped;      // addresses left alone by --skip or --only
  name_service_counts lookups;
  // Mid-run (--stats-every, SIGUSR1): lines written and lookups in flight
  // now; at the end so_far is false.
  bool so_far;
  uint64_t lines_written;
  int lookups_in_flight;
};

struct log_filter_options {
  std::vector<int> fields;  // the fields that hold an address, from 1, ascending
  bool anywhere;            // every address that stands as a word, not fields
  int concurrency;          // reverse lookups in flight at most
  bool fixed_window;        // always that many, not as many as the server takes
  long rate;                // queries a second at most (0: no bound)
  bool verify;              // print a name only when its forward lookup holds the address
  bool progress;            // a line of progress on the error stream, drawn over and over
  size_t memory_cache;      // answers kept, of addresses and of names each (0: no bound)
  int cache_days;           // days a name stands, in memory and in the cache file
  const char* cache_path;   // the cache file, or null
  int64_t now_s;            // the time of the run for the cache file, seconds since 1970
  // Each line a JSON object with addresses at these paths (none: text lines).
  std::vector<json_address> json;
  const char* no_name_value;  // with a name field: written there when there is no name, or null
  const char* failure_value;  // and when the lookup failed for now, or null (no_name_value then)
  bool keep_address;          // text lines: NAME[ADDRESS]
  std::vector<address_range> skip, only;  // addresses left alone; the only ones asked (or all)
  const char* hosts_path;                 // names taken before any lookup, or null
  int stats_every_s;      // the counts so far on the error stream this often (0: never)
  bool (*stats_asked)();  // whether they were asked for since the last look, or null
};

// Resolver number `index`'s part of a bound over `parts` of them (parts
// at least 1): the parts add up to the whole and differ by one at most,
// but that none is less than 1, which would mean no bound; 0 stays 0 (no
// bound).
template <typename Number>
Number part_of(Number whole, size_t parts, size_t index) {
  size_t total = static_cast<size_t>(whole);
  if (total == 0)
    return 0;
  size_t part = total / parts + (index < total % parts ? 1 : 0);
  return static_cast<Number>(part > 0 ? part : 1);
}

class log_filter {
 public:
  // A filter over `engines` (one to 64, not started yet), a resolver
  // thread each with its share of the addresses, writing to `output`;
  // none is owned, and all outlive the filter. output_failed, when not
  // null, is called from the writer once the output fails; stop_asked,
  // when not null, is looked at while the reader or finish waits, and
  // stops the run once it says so.
  log_filter(const log_filter_options& options, std::vector<lookup_engine*> engines,
             output_sink* output, window_bounds bounds = {MAX_PENDING_LINES, MAX_PENDING_BYTES},
             void (*output_failed)() = nullptr, bool (*stop_asked)() = nullptr);
  // Finishes the run when start succeeded and finish was not called.
  ~log_filter();
  log_filter(const log_filter&) = delete;
  log_filter& operator=(const log_filter&) = delete;

  // Starts the engine, the name service, the cache file and the threads:
  // whether all did (when not, a message says which).
  bool start();

  // The next bytes of an input, as read (see line_reader::take).
  read_result take(const char* bytes, size_t count);

  // The end of the last input, or of one that another follows (see
  // line_reader::end_input and end_file).
  read_result end_input();
  read_result end_file();

  // Ends the run early (a signal, a failed output): the lookups in flight
  // are let go and the lines read are written as they are; finish follows.
  void stop();

  // The lookup thread (its engine's index) that looks up an address.
  int resolver_of(const unsigned char* address, int length) const {
    return line_window_.resolver_of(address, length);
  }

  // Whether the run was stopped early, by stop, stop_asked or a failed
  // output.
  bool stopped() {
    return line_window_.stopping();
  }

  // Waits until every line is written and the threads are done (the
  // cache file has what was learned); then the counts of the run.
  void finish(log_filter_counts* counts);

  // The output's error number once it has failed, else 0.
  int output_error() const {
    return output_->error();
  }

 private:
  static void resolver_thread(void* resolver);
  static void writer_thread(void* self);
  static void watcher_thread(void* self);
  void watch();
  // The counts so far, while the run goes on (the resolvers' as they last
  // published them).
  void counts_so_far(log_filter_counts* counts);
  // Makes the resolvers and their name services: false when memory ran out.
  bool make_resolvers();

  log_filter_options options_;
  std::vector<lookup_engine*> engines_;
  output_sink* output_;
  line_window line_window_;
  line_store store_;
  line_reader reader_;
  std::unique_ptr<shared_window> lookup_window_;  // over every resolver's lookups
  std::vector<std::unique_ptr<line_resolver>> resolvers_;
  int resolvers_running_ = 0;
  progress_display progress_;
  hosts_table hosts_;  // --hosts
  bool running_ = false, progress_running_ = false;
};

// Filters the inputs in order (paths; "-" is the standard input) to the
// standard output through `engines` (not started yet), until their end, a
// failed or closed output or a signal (see os_catch_stop_signals),
// whether it comes while reading or while lookups are waited for: a
// log_status, or 128 and the number of the signal that stopped it. An
// input that cannot be read is named in a message and the others are
// still filtered; *counts is set but when the filter could not start.
int filter_logs(const char* const* paths, int count, const log_filter_options& options,
                std::vector<lookup_engine*> engines, log_filter_counts* counts);

#endif  // REVNAME_LOG_FILTER_LOG_FILTER_H_
