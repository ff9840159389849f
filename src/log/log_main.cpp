// revname-log: writes log lines with the address in one of their fields
// replaced by its host name, streaming, in input order.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log_filter.h"
#include "platform/platform.h"

namespace {

const int BAD_USAGE = 2;

void print_usage(FILE* stream) {
  fputs(
      "Usage: revname-log [--field N] [--stats] [FILE...]\n"
      "Writes each line of the FILEs (or of the standard input, also for -) with\n"
      "field N replaced by the host name of the address it holds, in input order,\n"
      "each line as soon as its lookup and those of the lines before it are done.\n"
      "Fields are separated by spaces and tabs; an address is IPv4 (four decimal\n"
      "parts, no leading zeros) or IPv6. Everything else passes byte for byte.\n"
      "\n"
      "  --field N   the field that holds the address (default 1)\n"
      "  --stats     counts and time on the standard error at the end\n"
      "  --help      this text\n"
      "  --version   the version\n",
      stream);
}

// Answers the exit status, so that main can return the call itself.
int bad_usage(const char* what, const char* argument) {
  fprintf(stderr, "revname-log: %s '%s'\nTry 'revname-log --help'.\n", what, argument);
  return BAD_USAGE;
}

// The number of a --field value: 1 or more, else 0.
int field_number(const char* text) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  // The first test refuses an empty value, as in "--field=", and the second trailing bytes, as in
  // "3x". A number too large for long comes back from strtol as LONG_MAX, so the upper bound
  // refuses it and the cast to int loses nothing.
  if (!*text || *end || value < 1 || value > 1000000)
    return 0;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  platform_setup_binary_output();
  int field = 1;
  bool stats = false;
  // Paths keep their order; "-" and everything after "--" are paths.
  const char** paths = static_cast<const char**>(calloc(argc, sizeof(char*)));
  // argv[0] is never stored, so the argc slots hold every path there can be.
  int count = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // Tested before any option name, so that after "--" even "--stats" is a path. A lone "-" has
    // to be caught here, or it would end as an unknown option.
    if (options_done || argument[0] != '-' || strcmp(argument, "-") == 0) {
      paths[count++] = argument;
    } else if (strcmp(argument, "--") == 0) {
      options_done = true;
    } else if (strcmp(argument, "--help") == 0) {
      print_usage(stdout);
      return 0;
    } else if (strcmp(argument, "--version") == 0) {
      printf("revname-log %s\n", REVNAME_VERSION);
      return 0;
    } else if (strcmp(argument, "--stats") == 0) {
      stats = true;
    } else if (strcmp(argument, "--field") == 0 || strncmp(argument, "--field=", 8) == 0) {
      // Byte 7 is '=' in "--field=3", where the value starts at byte 8, and the ending NUL in a
      // bare "--field", whose value is the next argument.
      const char* value = argument[7] == '=' ? argument + 8 : nullptr;
      if (!value) {
        if (i + 1 == argc)
          return bad_usage("--field needs a value: a field number, 1 or more, after", argument);
        // The next argument is taken whatever it looks like: "--field --stats" fails as a bad
        // number and does not turn the counts on. When the option is repeated, the last value
        // holds.
        value = argv[++i];
      }
      field = field_number(value);
      if (!field)
        return bad_usage("--field needs a field number, 1 or more, not", value);
    } else {
      return bad_usage("unknown option", argument);
    }
  }
  // Started only once the options are read, so --help, --version and usage errors answer without
  // sockets.
  if (platform_socket_start() != 0) {
    fputs("revname-log: the socket layer did not start\n", stderr);
    return 1;
  }
  int64_t started = platform_clock_ms();
  log_filter_counts counts;
  int status = filter_logs(paths, count, field, &counts);
  // The counts go to the standard error, apart from the filtered lines on the standard output.
  if (stats) {
    platform_lookup_counts lookups;
    platform_get_lookup_counts(&lookups);
    fprintf(stderr,
            "revname-log: %llu lines, %llu addresses, %llu lookups made, %llu cache hits, "
            "%llu names, %llu lookups failed (%llu cut off), %.3f s\n",
            static_cast<unsigned long long>(counts.lines),
            static_cast<unsigned long long>(counts.addresses),
            static_cast<unsigned long long>(lookups.made),
            static_cast<unsigned long long>(lookups.answered),
            static_cast<unsigned long long>(counts.names),
            static_cast<unsigned long long>(lookups.failed),
            static_cast<unsigned long long>(lookups.cut_off),
            (platform_clock_ms() - started) / 1000.0);
  }
  free(paths);
  platform_socket_stop();
  // The -1 of a filter that could not start becomes 1, the same as for an input that failed; 2
  // stays for bad usage alone.
  return status < 0 ? 1 : status;
}
