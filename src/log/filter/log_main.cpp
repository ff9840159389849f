// revname-log: writes log lines with the address in one of their fields
// replaced by its host name, streaming, in input order.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "log/cache/cache_file.h"
#include "log/engine/engine.h"
#include "log/filter/log_filter.h"
#include "log/text/json_field.h"
#include "os/platform.h"
#include "os/system.h"

namespace {

const int BAD_USAGE = LOG_BAD_USAGE;

const long MAX_CONCURRENCY = 100000;
const long MAX_RATE = 10000000;
const long MAX_THREADS = 64;

// Resolver threads unless told: half the processors (the reader, the
// writer and, often, the name server itself want the others), two at
// most: more were no faster and took more CPU (bench/README.md, "Why the
// code is as it is").
int default_threads() {
  int threads = system_processor_count() / 2;
  return threads < 1 ? 1 : threads > 2 ? 2 : threads;
}

const long MAX_FIELD = 1000000;

// Answers kept in memory at most, of addresses and of names each, so that
// a filter that runs for months stays within a bound (bench/README.md has
// what an answer costs).
const size_t DEFAULT_MEMORY_CACHE = 500000;
const long MAX_MEMORY_CACHE = 100000000;

const int DEFAULT_CACHE_DAYS = 7;
const long MAX_CACHE_DAYS = 36500;

// Only tests set the time of a run, to age the cache file's answers.
const char* const TEST_TIME_VARIABLE = "REVNAME_LOG_TEST_TIME";

void print_usage(FILE* stream) {
  fputs(
      "Usage: revname-log [--field N | --anywhere | --json PATH [--name-field PATH\n"
      "                   [--no-name-value TEXT]]] [--keep-address] [--no-verify]\n"
      "                   [--concurrency N] [--fixed-window] [--rate N] [--threads N]\n"
      "                   [--system-resolver] [--memory-cache N]\n"
      "                   [--cache FILE] [--cache-days N] [--stats] [--[no-]progress]\n"
      "                   [FILE...]\n"
      "Writes each line of the FILEs (or of the standard input, also for -) with\n"
      "field N replaced by the host name of the address it holds, in input order,\n"
      "each line as soon as its lookup and those of the lines before it are done.\n"
      "Fields are separated by spaces and tabs; an address is IPv4 (four decimal\n"
      "parts, no leading zeros) or IPv6. Everything else passes byte for byte.\n"
      "\n"
      "A name is printed only when its own forward lookup holds the address.\n"
      "\n"
      "  --field N          the field that holds the address (default 1)\n"
      "  --anywhere         every IPv4 and IPv6 address that stands as a word, anywhere\n"
      "                     in the line (ADDRESS:PORT and [IPV6]:PORT too)\n"
      "  --json PATH        each line is a JSON object; the string at PATH (jq's form:\n"
      "                     .remote_addr, .request.ip, .[\"source.ip\"]) is the address,\n"
      "                     maybe with :PORT or in [IPV6]:PORT; every other byte stays\n"
      "  --name-field PATH  with --json: the name goes into this member (added to its\n"
      "                     object when missing) and the address stays\n"
      "  --no-name-value TEXT  with --name-field: written there when there is no name\n"
      "  --keep-address     text lines: NAME[ADDRESS] instead of NAME\n"
      "  --no-verify        print the first name of the reverse lookup, unchecked\n"
      "  --concurrency N    lookups in flight at most (default: as many answers as\n"
      "                     the socket's receive buffer holds, up to 10000; 256\n"
      "                     with --system-resolver); below it, as many as the name\n"
      "                     server takes, found as the run goes\n"
      "  --fixed-window     always --concurrency N lookups in flight\n"
      "  --rate N           at most N queries a second (public resolvers take about\n"
      "                     1000 a second from a client and drop the rest)\n"
      "  --threads N        threads that look names up, each with its own part of\n"
      "                     the addresses and its own sockets (default: half the\n"
      "                     processors, 1 or 2); the lookups in flight stay within\n"
      "                     one window over all of them\n"
      "  --system-resolver  look up through the system's resolver (nsswitch), on\n"
      "                     threads of its own (--threads is not for it)\n"
      "  --memory-cache N   answers kept in memory, of addresses and of names each\n"
      "                     (default 500000, about 100 MiB); the least recently used\n"
      "                     go first, and every answer ages: a name after 7 days,\n"
      "                     no name after a day, a failure after a minute\n"
      "  --cache FILE       keep answers across runs in FILE (an SQLite database,\n"
      "                     made when missing): names and definite \"no name\"s, not\n"
      "                     failures; a file that is not such a cache is left alone\n"
      "  --cache-days N     days a name stands, in the cache and in memory (default 7)\n"
      "  --stats            counts and time on the standard error at the end\n"
      "  --progress         a line of progress on the standard error, drawn over and\n"
      "                     over (the default when it is a terminal and the output\n"
      "                     is not); --no-progress: none\n"
      "  --help             this text\n"
      "  --version          the version, and what this build has\n",
      stream);
  if (!default_engine_is_cares())
    fputs(
        "\nThis build has no c-ares: it looks names up through the system's resolver,\n"
        "256 at a time, and checks the first PTR name only.\n",
        stream);
  if (!cache_file_available())
    fputs("This build has no SQLite: it keeps no cache file (--cache is not for it).\n", stream);
}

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

int bad_usage(const char* what, const char* argument) {
  fprintf(stderr, "revname-log: %s '%s'\nTry 'revname-log --help'.\n", what, argument);
  return BAD_USAGE;
}

// The number of an option's value: 1 to most, else 0.
long option_number(const char* text, long most) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (!*text || *end || value < 1 || value > most)
    return 0;
  return value;
}

// The value of option `name` at argv[*i], given as --name=VALUE or as the
// next argument (then *i moves on); null when it has none.
const char* option_value(int argc, char** argv, int* i, const char* name) {
  const char* argument = argv[*i];
  size_t name_length = strlen(name);
  if (argument[name_length] == '=')
    return argument + name_length + 1;
  if (*i + 1 == argc)
    return nullptr;
  return argv[++*i];
}

bool is_option(const char* argument, const char* name) {
  size_t length = strlen(name);
  return strncmp(argument, name, length) == 0 && (argument[length] == 0 || argument[length] == '=');
}

// Reads the value of number option `name` at argv[*i] (what it counts,
// from 1 to most) into *value: 0 when read, else the status of bad usage,
// its message written.
int number_option(int argc, char** argv, int* i, const char* name, const char* what, long most,
                  long* value) {
  const char* argument = argv[*i];
  const char* text = option_value(argc, argv, i, name);
  char message[160];
  if (!text) {
    snprintf(message, sizeof message, "%s needs a value: %s, 1 or more, after", name, what);
    return bad_usage(message, argument);
  }
  *value = option_number(text, most);
  if (!*value) {
    snprintf(message, sizeof message, "%s needs %s from 1 to %ld, not", name, what, most);
    return bad_usage(message, text);
  }
  return 0;
}

}  // namespace

// Memory ran out where no part of the run can do without it (a
// container's growth): the run ends at once with a status of its own,
// what it wrote so far flushed. Where a part can do without (a name, an
// answer kept, a check record), it does, and the line is written as it
// was read; see doc/DEVELOPING.md.
[[noreturn]] void out_of_memory() {
  // (once: a thread that runs out meanwhile waits for the end)
  static std::atomic<bool> ending{false};
  while (ending.exchange(true))
    platform_yield();
  fflush(stdout);
  fputs("revname-log: out of memory\n", stderr);
  std::_Exit(LOG_OUT_OF_MEMORY);
}

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  platform_setup_binary_output();
  log_filter_options options = {};
  options.field = 1;
  options.verify = true;
  options.memory_cache = DEFAULT_MEMORY_CACHE;
  options.cache_days = DEFAULT_CACHE_DAYS;
  bool system_resolver = false;
  int threads = 0;  // not given
  json_path json, name_field;
  const char* json_text = "";
  bool field_given = false;
  // Shown by default where a person watches the error stream and the
  // output goes elsewhere (revname-log <big.log >named.log).
  options.progress = platform_is_terminal(2) && !platform_is_terminal(1);
  bool stats = false;
  // Paths keep their order; "-" and everything after "--" are paths.
  const char** paths = static_cast<const char**>(calloc(argc, sizeof(char*)));
  int count = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (options_done || argument[0] != '-' || strcmp(argument, "-") == 0) {
      paths[count++] = argument;
    } else if (strcmp(argument, "--") == 0) {
      options_done = true;
    } else if (strcmp(argument, "--help") == 0) {
      print_usage(stdout);
      return 0;
    } else if (strcmp(argument, "--version") == 0) {
      print_version();
      return 0;
    } else if (strcmp(argument, "--stats") == 0) {
      stats = true;
    } else if (strcmp(argument, "--progress") == 0) {
      options.progress = true;
    } else if (strcmp(argument, "--no-progress") == 0) {
      options.progress = false;
    } else if (strcmp(argument, "--anywhere") == 0) {
      options.anywhere = true;
    } else if (strcmp(argument, "--fixed-window") == 0) {
      options.fixed_window = true;
    } else if (strcmp(argument, "--keep-address") == 0) {
      options.keep_address = true;
    } else if (is_option(argument, "--json") || is_option(argument, "--name-field")) {
      bool address_path = is_option(argument, "--json");
      const char* name = address_path ? "--json" : "--name-field";
      const char* text = option_value(argc, argv, &i, name);
      json_path* path = address_path ? &json : &name_field;
      if (!text || !parse_json_path(text, path))
        return bad_usage(address_path
                             ? "--json needs a path of object keys (.a.b, .[\"a.b\"]), not"
                             : "--name-field needs a path of object keys (.a.b, .[\"a.b\"]), not",
                         text ? text : argument);
      (address_path ? options.json : options.name_field) = path;
      if (address_path)
        json_text = text;
    } else if (is_option(argument, "--no-name-value")) {
      options.no_name_value = option_value(argc, argv, &i, "--no-name-value");
      if (!options.no_name_value)
        return bad_usage("--no-name-value needs a value: the text to write, after", argument);
    } else if (strcmp(argument, "--no-verify") == 0) {
      options.verify = false;
    } else if (strcmp(argument, "--system-resolver") == 0) {
      system_resolver = true;
    } else if (is_option(argument, "--field")) {
      long value = 0;
      if (int status =
              number_option(argc, argv, &i, "--field", "a field number", MAX_FIELD, &value))
        return status;
      options.field = static_cast<int>(value);
      field_given = true;
    } else if (is_option(argument, "--memory-cache")) {
      long value = 0;
      if (int status = number_option(argc, argv, &i, "--memory-cache", "a number of answers",
                                     MAX_MEMORY_CACHE, &value))
        return status;
      options.memory_cache = static_cast<size_t>(value);
    } else if (is_option(argument, "--cache")) {
      options.cache_path = option_value(argc, argv, &i, "--cache");
      if (!options.cache_path || !*options.cache_path)
        return bad_usage("--cache needs a value: the path of the cache file, after", argument);
    } else if (is_option(argument, "--cache-days")) {
      long value = 0;
      if (int status = number_option(argc, argv, &i, "--cache-days", "a number of days",
                                     MAX_CACHE_DAYS, &value))
        return status;
      options.cache_days = static_cast<int>(value);
    } else if (is_option(argument, "--rate")) {
      long value = 0;
      if (int status = number_option(argc, argv, &i, "--rate", "a number of queries a second",
                                     MAX_RATE, &value))
        return status;
      options.rate = value;
    } else if (is_option(argument, "--threads")) {
      long value = 0;
      if (int status = number_option(argc, argv, &i, "--threads", "a number of threads",
                                     MAX_THREADS, &value))
        return status;
      threads = static_cast<int>(value);
    } else if (is_option(argument, "--concurrency")) {
      long value = 0;
      if (int status = number_option(argc, argv, &i, "--concurrency", "a number of lookups",
                                     MAX_CONCURRENCY, &value))
        return status;
      options.concurrency = static_cast<int>(value);
    } else {
      return bad_usage("unknown option", argument);
    }
  }
  if (options.anywhere && field_given)
    return bad_usage("--anywhere looks at every word, so it goes with no", "--field");
  if (options.json && (options.anywhere || field_given))
    return bad_usage("--json reads one member of each line, so it goes with no",
                     options.anywhere ? "--anywhere" : "--field");
  if (options.json && options.keep_address)
    return bad_usage("--json keeps the address with --name-field, not with", "--keep-address");
  if (options.name_field && !options.json)
    return bad_usage("--name-field goes with --json, not alone:", "--name-field");
  if (options.no_name_value && !options.name_field)
    return bad_usage("--no-name-value goes with --name-field, not alone:", "--no-name-value");
  if (options.cache_path && !cache_file_available()) {
    fputs("revname-log: this build keeps no cache (it has no SQLite); --cache is not for it\n",
          stderr);
    return BAD_USAGE;
  }
  const char* test_time = getenv(TEST_TIME_VARIABLE);
  options.now_s = test_time && *test_time ? strtoll(test_time, nullptr, 10)
                                          : static_cast<int64_t>(time(nullptr));
  // The system's resolver runs its lookups on threads of its own.
  bool system_engine = system_resolver || !default_engine_is_cares();
  if (threads > 1 && system_engine)
    return bad_usage("the system's resolver has threads of its own: no", "--threads");
  if (!threads)
    threads = system_engine ? 1 : default_threads();
  std::vector<std::unique_ptr<lookup_engine>> engines;
  std::vector<lookup_engine*> engine_list;
  bool made = true;
  for (int i = 0; i < threads; ++i) {
    engines.push_back(system_engine ? make_system_engine() : make_default_engine());
    engine_list.push_back(engines.back().get());
    made = made && engines.back();
  }
  if (!made || platform_catch_stop_signals() != 0) {
    fputs("revname-log: cannot start\n", stderr);
    return LOG_CANNOT_START;
  }
  if (!options.concurrency)
    options.concurrency = engines.front()->default_concurrency();
  if (platform_socket_start() != 0) {
    fputs("revname-log: the socket layer did not start\n", stderr);
    return LOG_CANNOT_START;
  }
  int64_t started = platform_clock_ms();
  log_filter_counts counts;
  int status = filter_logs(paths, count, options, engine_list, &counts);
  if (stats && status != LOG_CANNOT_START) {
    const name_service_counts& lookups = counts.lookups;
    auto number = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    fprintf(stderr,
            "revname-log: %llu lines, %llu addresses, %llu names, %llu lookups made "
            "(%llu reverse, %llu forward), %llu answered from the cache, %llu from the cache "
            "file, %llu names checked, "
            "%llu refused by the check, %llu refused as not host names, %llu lookups failed, "
            "%llu answers let go, %.3f s\n",
            number(counts.lines), number(counts.addresses), number(counts.names),
            number(lookups.reverse_lookups + lookups.forward_lookups),
            number(lookups.reverse_lookups), number(lookups.forward_lookups),
            number(lookups.from_cache), number(lookups.from_file), number(lookups.names_checked),
            number(lookups.names_refused), number(lookups.not_host_names), number(lookups.failed),
            number(lookups.evicted), (platform_clock_ms() - started) / 1000.0);
    fprintf(stderr,
            "revname-log: %llu lookups unanswered, %llu not made while the server answered "
            "nothing, %llu queries sent again (%llu needlessly: the first answer came), lookups "
            "in flight allowed %d to %d, %d at the end\n",
            number(lookups.unanswered), number(lookups.not_asked), number(lookups.sent_again),
            number(lookups.sent_needlessly), lookups.window_smallest, lookups.window_largest,
            lookups.window_last);
    if (options.json)
      fprintf(stderr, "revname-log: %llu lines had no address at %s\n", number(counts.json_passed),
              json_text);
  }
  free(paths);
  platform_socket_stop();
  return status;
}
