// revname-log: writes log lines with their addresses replaced by their
// host names, streaming, in input order. The steps of a run: the command
// line, the engines, the filter, the counts.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "log/cache/cache_file.h"
#include "log/engine/engine.h"
#include "log/filter/log_filter.h"
#include "log/filter/log_options.h"
#include "log/filter/log_stats.h"
#include "log/text/json_field.h"
#include "os/clock.h"
#include "os/network.h"
#include "os/process.h"
#include "os/streams.h"
#include "os/threads.h"

namespace {

// Resolver threads unless told: half the processors (the reader, the
// writer and, often, the name server itself want the others), two at
// most: more add CPU, not speed (bench/README.md, "Why the code is as it
// is").
int default_threads() {
  int threads = os_processor_count() / 2;
  return threads < 1 ? 1 : threads > 2 ? 2 : threads;
}

// Only tests set the time of a run, to age the cache file's answers.
const char* const TEST_TIME_VARIABLE = "REVNAME_LOG_TEST_TIME";

// The version, and what the build has: its engine and its cache file.
void print_version() {
  printf("revname-log %s\n", REVNAME_VERSION);
  if (default_engine_is_cares())
    puts("engine: c-ares (--system-resolver: the system's resolver)");
  else
    puts("engine: the system's resolver only (built without c-ares)");
  if (cache_file_available())
    puts("cache file: SQLite (--cache FILE)");
  else
    puts("cache file: none (built without SQLite)");
}

// Memory ran out where no part of the run can do without it (a
// container's growth): the run ends at once with a status of its own,
// what it wrote so far flushed. Where a part can do without (a name, an
// answer kept, a check record), it does, and the line is written as it
// was read; see doc/DEVELOPING.md.
[[noreturn]] void out_of_memory() {
  // (once: a thread that runs out meanwhile waits for the end)
  static std::atomic<bool> ending{false};
  while (ending.exchange(true))
    os_yield();
  fflush(stdout);
  fputs("revname-log: out of memory\n", stderr);
  std::_Exit(LOG_OUT_OF_MEMORY);
}

// --timeout and --tries for the system's resolver too (and the deadline
// its lookups get): in its own configuration's words, whole seconds.
void use_resolver_timing(int try_ms, int tries) {
  if (!try_ms && !tries)
    return;
  const char* before = getenv("RES_OPTIONS");
  std::string options = before ? before : "";
  if (try_ms)
    options += " timeout:" + std::to_string((try_ms + 999) / 1000);
  if (tries)
    options += " attempts:" + std::to_string(tries);
  os_set_environment("RES_OPTIONS", options.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  os_setup_binary_output();
  log_command command;
  log_filter_options& options = command.filter;
  options.verify = true;
  set_log_defaults(&command);
  // Shown by default where a person watches the error stream and the
  // output goes elsewhere (revname-log <big.log >named.log).
  options.progress = os_is_terminal(2) && !os_is_terminal(1);
  if (int status = parse_log_command(argc, argv, &command))
    return status;
  if (command.what == log_command::HELP) {
    print_log_usage(stdout);
    return 0;
  }
  if (command.what == log_command::VERSION) {
    print_version();
    return 0;
  }
  const char* test_time = getenv(TEST_TIME_VARIABLE);
  options.now_s = test_time && *test_time ? strtoll(test_time, nullptr, 10)
                                          : static_cast<int64_t>(time(nullptr));
  // The system's resolver runs its lookups on threads of its own.
  bool system_engine = command.system_resolver || !default_engine_is_cares();
  int threads = command.threads ? command.threads : system_engine ? 1 : default_threads();
  engine_settings settings;
  settings.servers = command.servers;
  settings.try_ms = command.timeout_ms;
  settings.tries = command.tries;
  use_resolver_timing(command.timeout_ms, command.tries);
  // SIGUSR1 writes the counts so far, as dd's does.
  // (no thread watches for a signal that the system does not have)
  options.stats_asked = os_stats_can_be_asked() ? os_stats_asked : nullptr;
  std::vector<std::unique_ptr<lookup_engine>> engines;
  std::vector<lookup_engine*> engine_list;
  bool made = true;
  for (int i = 0; i < threads; ++i) {
    engines.push_back(system_engine ? make_system_engine() : make_default_engine(settings));
    engine_list.push_back(engines.back().get());
    made = made && engines.back();
  }
  if (!made || !os_catch_stop_signals()) {
    fputs("revname-log: cannot start\n", stderr);
    return LOG_CANNOT_START;
  }
  if (!options.concurrency)
    options.concurrency = engines.front()->default_concurrency();
  if (!os_socket_start()) {
    fputs("revname-log: the socket layer did not start\n", stderr);
    return LOG_CANNOT_START;
  }
  int64_t started = os_clock_ms();
  log_filter_counts counts;
  int status = filter_logs(command.paths.data(), static_cast<int>(command.paths.size()), options,
                           engine_list, &counts);
  if (command.stats && status != LOG_CANNOT_START)
    write_log_stats(stderr, counts, options, (os_clock_ms() - started) / 1000.0);
  os_socket_stop();
  return status;
}
