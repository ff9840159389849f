// revname-log's command line: one table of its options (long and short
// name, value, range, the lines of --help), from which the parser, the
// range checks and the help text all come.
#ifndef REVNAME_LOG_FILTER_LOG_OPTIONS_H_
#define REVNAME_LOG_FILTER_LOG_OPTIONS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "log/filter/log_filter.h"

// What the command line asks for.
struct log_command {
  enum action { RUN, HELP, VERSION };
  action what = RUN;
  log_filter_options filter{};     // every member zero but as the caller sets it
  std::vector<const char*> paths;  // in order; "-" is the standard input
  bool system_resolver = false;
  int threads = 0;  // 0: not given
  bool stats = false;
  int stats_every_s = 0;             // 0: only at the end (and on SIGUSR1)
  std::vector<std::string> servers;  // --server, as given
  int timeout_ms = 0;                // 0: the resolver's own
  int tries = 0;                     // 0: the resolver's own
};

// Sets the options that have a fixed default to it (--memory-cache,
// --cache-days), as the table says.
void set_log_defaults(log_command* command);

// Reads argv into *command (whose filter options start at their
// defaults): 0 when it is good usage, else LOG_BAD_USAGE with a message
// on the error stream. GNU's conventions: --name VALUE or --name=VALUE,
// short options bundled (-as), a short option's value after it or in the
// next argument (-f3, -f 3), "--" ends the options, "-" is a path.
int parse_log_command(int argc, const char* const* argv, log_command* command);

// Writes the usage and every option's help line to stream.
void print_log_usage(FILE* stream);

#endif  // REVNAME_LOG_FILTER_LOG_OPTIONS_H_
