/*
 * Turns the command line into a filled log_command and prints the help, both driven by the rows of
 * OPTIONS. The parser splits an argument into name and value and finds its row; apply_option then
 * checks the value against the row's kind and range before the row's own function stores it. The
 * first refusal writes a message and its status is handed back at once, leaving the command partly
 * filled. Conflicts between options are judged only after the last argument, so their order rarely
 * matters. The fixed defaults must be set before parsing, or they would replace what the user
 * gave.
 */
#include "log/filter/log_options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log/cache/cache_file.h"
#include "log/engine/engine.h"
#include "log/text/json_field.h"
#include "log/text/log_line.h"
#include "net/address_text.h"

namespace {

// How an option takes its value.
enum value_kind {
  // The parser never takes the next argument for such an option, and refuses --name=VALUE for it.
  NO_VALUE,
  NUMBER,  // a decimal number within [least, most]
  TEXT,    // any text (an empty one too)
  PATH,    // a text that is not empty
};

// Declared ahead because the function type below takes a row as a parameter while the row itself
// holds such a function.
struct option_spec;
typedef bool (*option_apply)(log_command* command, const option_spec& spec, const char* text,
                             long number);

// One option: its names, its value and its range, what --help says of it
// (the argument's name and the lines of text), and what it sets.
struct option_spec {
  const char* name;  // the long name, without "--"
  // Rows with 0 are skipped by short_option and shown in --help without a dash and letter.
  char letter;       // the short name, or 0
  value_kind kind;
  // Both ends are allowed. Each NUMBER row starts at 1 or more, which leaves 0 in log_command free
  // to mean "not given"; a row that allowed 0 would lose that difference.
  long least, most;  // NUMBER
  // It is put straight after "needs" in a message, so it carries its own article: "--tries needs a
  // number of tries from 1 to 8, not '9'".
  const char* what;  // NUMBER: what it counts, for messages
  // Null for NO_VALUE rows only: the message for a missing TEXT or PATH value prints it as a
  // string.
  const char* argument;
  const char* help;  // lines after the first indented alike; DEFAULT_WORD stands for the default
  // False means the value is refused. The pointer also serves as the row's identity: apply_option
  // picks its message by it, and the parser knows --field by it.
  option_apply apply;
  long fixed_default = 0;  // NUMBER: what a run takes when it is not given (0: none, or found)
};

// In an option's help, the word that --help writes as its default.
const char* const DEFAULT_WORD = "DEFAULT";

// Returns the status so that a caller can write and leave in one statement. The argument comes
// last, in quotes, so each text passed as what is worded to lead up to it.
int bad_usage(const char* what, const char* argument) {
  fprintf(stderr, "revname-log: %s '%s'\nTry 'revname-log --help'.\n", what, argument);
  return LOG_BAD_USAGE;
}

// Collects into a local list first, so a bad piece leaves the command's fields as they were. A
// second --field replaces the first instead of adding to it.
bool set_fields(log_command* command, const option_spec&, const char* text, long) {
  // N or N,N,...: each from 1 to the most a field may be, ascending.
  std::vector<int> fields;
  const char* at = text;
  for (;;) {
    char* end = nullptr;
    long value = strtol(at, &end, 10);
    // An empty piece, as in "1,,2", leaves end at its start and is refused here. A number too
    // large for a long comes back as the largest one and so fails the range. The signs are tested
    // apart because strtol would take "+3".
    if (end == at || value < 1 || value > 1000000 || *at == '+' || *at == '-')
      return false;
    fields.push_back(static_cast<int>(value));
    if (*end == 0)
      break;
    if (*end != ',')
      return false;
    // Goes past the comma without looking further: after "3," the next round finds an empty piece
    // and refuses the whole list.
    at = end + 1;
  }
  // Sorting has to come first, since unique drops only neighbours that are equal: "3,1,3" becomes
  // 1,3,3 and then 1,3.
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  command->filter.fields = fields;
  return true;
}

// Each --json adds a rule of its own, and only once the path has parsed, so the list never holds a
// half-made rule. The last rule stays open for one --name-field.
bool set_json(log_command* command, const option_spec&, const char* text, long) {
  json_address rule;
  rule.text = text;
  rule.has_name_field = false;
  if (!is_utf8(text, strlen(text)) || !parse_json_path(text, &rule.path))
    return false;
  command->filter.json.push_back(rule);
  return true;
}

bool set_name_field(log_command* command, const option_spec&, const char* text, long) {
  // It belongs to the --json before it, which may have one only.
  if (command->filter.json.empty() || command->filter.json.back().has_name_field)
    return false;
  json_address& rule = command->filter.json.back();
  // (its keys are written into the output: JSON text is UTF-8)
  if (!is_utf8(text, strlen(text)) || !parse_json_path(text, &rule.name_field))
    return false;
  // Set only after the path has parsed. Until then a failure leaves the rule counted as having no
  // name field, which apply_option relies on to tell a bad path from a misplaced option.
  rule.has_name_field = true;
  return true;
}

// ADDR, IPV4:PORT, [IPV6] or [IPV6]:PORT, the port from 1 to 65535.
bool set_server(log_command* command, const option_spec&, const char* text, long) {
  // Filled only to test the text: what is kept for the engine is the text itself, not these bytes.
  unsigned char address[16];
  size_t length = strlen(text);
  // Stays null when no port was written. An empty port is a different thing: it points at a
  // terminating zero and is refused below.
  const char* port = nullptr;
  bool good = false;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    good = close && parse_ipv6_text(text + 1, static_cast<size_t>(close - text - 1), address);
    // Text after the bracket that does not begin with a colon is given an empty port, so the port
    // check refuses it.
    if (good && close[1])
      port = close[1] == ':' ? close + 2 : "";
  } else if (parse_ipv6_text(text, length, address)) {
    good = true;
  } else {
    // Reached only when the whole text is no IPv6 address. That order matters, as IPv6 has colons
    // of its own and would be cut at the first one here.
    const char* colon = strchr(text, ':');
    size_t address_length = colon ? static_cast<size_t>(colon - text) : length;
    good = parse_strict_ipv4(text, address_length, address);
    if (good && colon)
      port = colon + 1;
  }
  if (good && port) {
    char* end = nullptr;
    long value = strtol(port, &end, 10);
    // The first digit from 1 to 9 rules out an empty port, a sign, a blank and port 0 in one test;
    // !*end rules out anything after the digits.
    good = *port >= '1' && *port <= '9' && !*end && value <= 65535;
  }
  // (c-ares takes an IPv6 address in brackets only before a port)
  if (good && text[0] == '[' && !port)
    command->servers.emplace_back(text + 1, length - 2);
  else if (good)
    command->servers.push_back(text);
  return good;
}

// Shared by --skip and --only, told apart by the first letter of the row's name. Another row using
// this function with a name in "s" would fill the skip list too.
bool set_ranges(log_command* command, const option_spec& spec, const char* text, long) {
  return add_address_ranges(text,
                            spec.name[0] == 's' ? &command->filter.skip : &command->filter.only);
}

// A lambda without captures turns into the plain function pointer that a row holds. The member may
// be a path such as filter.anywhere. It can only switch on; options that switch off have a lambda
// of their own.
#define FLAG(member)                                                \
  [](log_command* command, const option_spec&, const char*, long) { \
    command->member = true;                                         \
    return true;                                                    \
  }

// The order of the rows is the order of --help. A name or letter must appear once only, as the
// searches stop at the first row that fits.
const option_spec OPTIONS[] = {
    {"field", 'f', TEXT, 0, 0, nullptr, "N[,N...]", "the fields that hold an address (default 1)",
     set_fields},
    {"anywhere", 'a', NO_VALUE, 0, 0, nullptr, nullptr,
     "every IPv4 and IPv6 address that stands as a word, anywhere\n"
     "in the line (ADDRESS:PORT and [IPV6]:PORT too)",
     FLAG(filter.anywhere)},
    {"json", 'j', TEXT, 0, 0, nullptr, "PATH",
     "each line is a JSON object; the string at PATH (jq's form:\n"
     ".remote_addr, .request.ip, .[\"source.ip\"]) is an address,\n"
     "maybe with :PORT or in [IPV6]:PORT; every other byte stays;\n"
     "given again, another address of each line",
     set_json},
    {"name-field", 'n', TEXT, 0, 0, nullptr, "PATH",
     "after --json PATH: that address's name goes into this member\n"
     "(added to its object when missing) and the address stays",
     set_name_field},
    {"no-name-value", 0, TEXT, 0, 0, nullptr, "TEXT",
     "with --name-field: written there when there is no name",
     [](log_command* command, const option_spec&, const char* text, long) {
       // Stored before it is checked, which does no harm because a false return ends the parse
       // with bad usage. The pointer is into argv, and an empty text is still not null, so it
       // counts as given.
       command->filter.no_name_value = text;
       return is_utf8(text, strlen(text));
     }},
    {"failure-value", 0, TEXT, 0, 0, nullptr, "TEXT",
     "with --name-field: written there when the lookup failed for\n"
     "now (a time-out, SERVFAIL), apart from no name",
     [](log_command* command, const option_spec&, const char* text, long) {
       command->filter.failure_value = text;
       return is_utf8(text, strlen(text));
     }},
    {"keep-address", 'k', NO_VALUE, 0, 0, nullptr, nullptr,
     "text lines: NAME[ADDRESS] instead of NAME", FLAG(filter.keep_address)},
    {"no-verify", 0, NO_VALUE, 0, 0, nullptr, nullptr,
     "print the first name of the reverse lookup, unchecked",
     [](log_command* command, const option_spec&, const char*, long) {
       command->filter.verify = false;
       return true;
     }},
    {"skip", 0, TEXT, 0, 0, nullptr, "CIDR",
     "addresses of CIDR (or of the lists private, special) pass\n"
     "as they are, with no lookup; may be given again",
     set_ranges},
    {"only", 0, TEXT, 0, 0, nullptr, "CIDR",
     "only addresses of CIDR (or private, special) are looked up;\n"
     "may be given again",
     set_ranges},
    {"concurrency", 'c', NUMBER, 1, 100000, "a number of lookups", "N",
     "lookups in flight at most (default: as many answers as\n"
     "the socket's receive buffer holds, up to 10000; 256\n"
     "with --system-resolver); below it, as many as the name\n"
     "server takes, found as the run goes",
     [](log_command* command, const option_spec&, const char*, long number) {
       // The cast cannot lose anything: apply_option has already held the number to the row's
       // range, which fits an int.
       command->filter.concurrency = static_cast<int>(number);
       return true;
     }},
    {"fixed-window", 0, NO_VALUE, 0, 0, nullptr, nullptr,
     "always --concurrency N lookups in flight", FLAG(filter.fixed_window)},
    {"rate", 0, NUMBER, 1, 10000000, "a number of queries a second", "N",
     "at most N queries a second (public resolvers take about\n"
     "1000 a second from a client and drop the rest)",
     [](log_command* command, const option_spec&, const char*, long number) {
       command->filter.rate = number;
       return true;
     }},
    {"server", 'r', PATH, 0, 0, nullptr, "ADDR[:PORT]",
     "ask this name server (IPv4, or [IPV6]:PORT) instead of\n"
     "resolv.conf's; given again, several, asked in turn",
     set_server},
    {"timeout", 0, NUMBER, 1, 600000, "a number of milliseconds", "MS",
     "a first try's wait for an answer (default: resolv.conf's)",
     [](log_command* command, const option_spec&, const char*, long number) {
       // The system's resolver gets this in whole seconds, rounded up by main: 1500 ms becomes
       // timeout:2.
       command->timeout_ms = static_cast<int>(number);
       return true;
     }},
    {"tries", 0, NUMBER, 1, 8, "a number of tries", "N",
     "tries of a lookup, each waiting twice the one before\n"
     "(default: resolv.conf's attempts)",
     [](log_command* command, const option_spec&, const char*, long number) {
       command->tries = static_cast<int>(number);
       return true;
     }},
    {"hosts", 0, PATH, 0, 0, nullptr, "FILE",
     "names of a hosts file (ADDRESS NAME lines), taken before\n"
     "any lookup, unchecked",
     [](log_command* command, const option_spec&, const char* text, long) {
       command->filter.hosts_path = text;
       return true;
     }},
    {"threads", 't', NUMBER, 1, 64, "a number of threads", "N",
     "threads that look names up, each with its own part of\n"
     "the addresses and its own sockets (default: half the\n"
     "processors, 1 or 2); the lookups in flight stay within\n"
     "one window over all of them",
     [](log_command* command, const option_spec&, const char*, long number) {
       command->threads = static_cast<int>(number);
       return true;
     }},
    {"system-resolver", 0, NO_VALUE, 0, 0, nullptr, nullptr,
     "look up through the system's resolver (nsswitch), on\n"
     "threads of its own (--threads is not for it)",
     FLAG(system_resolver)},
    {"memory-cache", 0, NUMBER, 1, 100000000, "a number of answers", "N",
     "answers kept in memory, of addresses and of names each\n"
     "(default DEFAULT, about 100 MiB); the least recently used\n"
     "go first, and every answer ages: a name after --cache-days,\n"
     "no name after a day, a failure after a minute",
     [](log_command* command, const option_spec&, const char*, long number) {
       // Also called by set_log_defaults with a null text, so a row with a fixed default must work
       // from the number alone.
       command->filter.memory_cache = static_cast<size_t>(number);
       return true;
     },
     // (a bound, so that a filter that runs for months stays within its
     // memory: bench/README.md has what an answer costs)
     500000},
    {"cache", 0, PATH, 0, 0, nullptr, "FILE",
     "keep answers across runs in FILE (an SQLite database,\n"
     "made when missing): names and definite \"no name\"s, not\n"
     "failures; a file that is not such a cache is left alone",
     [](log_command* command, const option_spec&, const char* text, long) {
       command->filter.cache_path = text;
       return true;
     }},
    {"cache-days", 0, NUMBER, 1, 36500, "a number of days", "N",
     "days a name stands, in the cache and in memory (default DEFAULT)",
     [](log_command* command, const option_spec&, const char*, long number) {
       command->filter.cache_days = static_cast<int>(number);
       return true;
     },
     7},
    {"stats", 's', NO_VALUE, 0, 0, nullptr, nullptr,
     "counts and time on the standard error at the end; on POSIX a SIGUSR1 writes those so far, "
     "with or without it",
     FLAG(stats)},
    {"stats-every", 0, NUMBER, 1, 86400, "a number of seconds", "SECONDS",
     "the counts so far on the standard error this often, for a run that never ends",
     [](log_command* command, const option_spec&, const char*, long number) {
       command->filter.stats_every_s = static_cast<int>(number);
       return true;
     }},
    {"progress", 'p', NO_VALUE, 0, 0, nullptr, nullptr,
     "a line of progress on the standard error, drawn over and\n"
     "over (the default when it is a terminal and the output\n"
     "is not)",
     FLAG(filter.progress)},
    {"no-progress", 0, NO_VALUE, 0, 0, nullptr, nullptr, "no line of progress",
     [](log_command* command, const option_spec&, const char*, long) {
       // Overrides both the default that main derives from the terminals and an earlier
       // --progress; of the two options the later one wins.
       command->filter.progress = false;
       return true;
     }},
    {"help", 'h', NO_VALUE, 0, 0, nullptr, nullptr, "this text",
     [](log_command* command, const option_spec&, const char*, long) {
       // Only noted here. Parsing goes on, so a bad option after --help is still refused, and a
       // --version after it wins.
       command->what = log_command::HELP;
       return true;
     }},
    {"version", 'V', NO_VALUE, 0, 0, nullptr, nullptr, "the version, and what this build has",
     [](log_command* command, const option_spec&, const char*, long) {
       command->what = log_command::VERSION;
       return true;
     }},
};

#undef FLAG

}  // namespace

// Goes through the same apply functions as the command line does. NUMBER rows without a fixed
// default are left alone, so their members keep the 0 that stands for "not given".
void set_log_defaults(log_command* command) {
  for (const option_spec& spec : OPTIONS) {
    if (spec.kind == NUMBER && spec.fixed_default > 0)
      spec.apply(command, spec, nullptr, spec.fixed_default);
  }
}

namespace {

// The name is not zero-terminated when =VALUE follows, hence the length. Both lengths must agree,
// so "cache" does not find cache-days and no shortened names are taken.
const option_spec* long_option(const char* name, size_t length) {
  for (const option_spec& spec : OPTIONS) {
    if (strlen(spec.name) == length && strncmp(spec.name, name, length) == 0)
      return &spec;
  }
  return nullptr;
}

const option_spec* short_option(char letter) {
  for (const option_spec& spec : OPTIONS) {
    if (spec.letter && spec.letter == letter)
      return &spec;
  }
  return nullptr;
}

// The option's name as a user types it, for messages.
std::string shown_name(const option_spec& spec) {
  // Used for short options as well: -c 0 is reported under --concurrency.
  return std::string("--") + spec.name;
}

// Checks and applies one option's value (null: none was given): 0, or the
// status of bad usage, its message written.
int apply_option(const option_spec& spec, const char* text, log_command* command) {
  std::string name = shown_name(spec);
  char message[200];
  if (spec.kind == NO_VALUE) {
    spec.apply(command, spec, nullptr, 0);
    return 0;
  }
  // An empty PATH, as in --cache=, counts as missing. An empty TEXT goes on, and the row's
  // function decides: --no-name-value takes it, --field does not.
  if (!text || (spec.kind == PATH && !*text)) {
    if (spec.kind == NUMBER)
      snprintf(message, sizeof message, "%s needs a value: %s, %ld or more, after", name.c_str(),
               spec.what, spec.least);
    else
      snprintf(message, sizeof message, "%s needs a value: %s, after", name.c_str(), spec.argument);
    return bad_usage(message, name.c_str());
  }
  long number = 0;
  if (spec.kind == NUMBER) {
    char* end = nullptr;
    number = strtol(text, &end, 10);
    // strtol stops at the first character that is no digit, so *end catches "10x". An overflow
    // gives the largest or smallest long, which lies outside each row's range.
    if (!*text || *end || *text == '+' || *text == ' ' || number < spec.least ||
        number > spec.most) {
      snprintf(message, sizeof message, "%s needs %s from %ld to %ld, not", name.c_str(), spec.what,
               spec.least, spec.most);
      return bad_usage(message, text);
    }
  }
  // The function says only yes or no, so the reason is worked out afterwards from which function
  // it was. The tests run from the particular to the general: the UTF-8 message would otherwise be
  // given for a bad --json path too.
  if (!spec.apply(command, spec, text, number)) {
    if (spec.apply == set_name_field &&
        (command->filter.json.empty() || command->filter.json.back().has_name_field))
      snprintf(message, sizeof message,
               "--name-field follows the --json whose name it holds, one each:");
    else if (spec.apply == set_json || spec.apply == set_name_field)
      snprintf(message, sizeof message, "%s needs a path of object keys (.a.b, .[\"a.b\"]), not",
               name.c_str());
    else if (spec.apply == set_fields)
      snprintf(message, sizeof message,
               "--field needs field numbers from 1 to 1000000 (N or N,N,...), not");
    else if (spec.apply == set_server)
      snprintf(message, sizeof message,
               "--server needs an address: IPV4, IPV4:PORT, IPV6 or [IPV6]:PORT, not");
    else if (spec.kind == TEXT && !is_utf8(text, strlen(text)))
      snprintf(message, sizeof message, "%s needs UTF-8 text (JSON holds no other), not",
               name.c_str());
    else if (spec.apply == set_ranges)
      snprintf(message, sizeof message,
               "%s needs ADDRESS/BITS (IPv4 or IPv6, no bits set past the prefix), private or "
               "special, not",
               name.c_str());
    else
      snprintf(message, sizeof message, "%s cannot take", name.c_str());
    return bad_usage(message, text);
  }
  return 0;
}

// The options that go together, once all are read.
int check_together(const log_command& command, bool field_given) {
  // Reports the first conflict only. Anywhere with --field is tested before --json, so when the
  // --json test is reached at most one of the two is set and its message can name it.
  const log_filter_options& filter = command.filter;
  // One rule with a name field is enough: without any, the two replacement texts would have no
  // member to be written into.
  bool any_name_field = false;
  for (const json_address& rule : filter.json)
    any_name_field = any_name_field || rule.has_name_field;
  if (filter.anywhere && field_given)
    return bad_usage("--anywhere looks at every word, so it goes with no", "--field");
  if (!filter.json.empty() && (filter.anywhere || field_given))
    return bad_usage("--json reads members of each line, so it goes with no",
                     filter.anywhere ? "--anywhere" : "--field");
  if (!filter.json.empty() && filter.keep_address)
    return bad_usage("--json keeps the address with --name-field, not with", "--keep-address");
  if (filter.no_name_value && !any_name_field)
    return bad_usage("--no-name-value goes with --name-field, not alone:", "--no-name-value");
  if (filter.failure_value && !any_name_field)
    return bad_usage("--failure-value goes with --name-field, not alone:", "--failure-value");
  if (filter.cache_path && !cache_file_available()) {
    fputs("revname-log: this build keeps no cache (it has no SQLite); --cache is not for it\n",
          stderr);
    return LOG_BAD_USAGE;
  }
  // The same condition by which main picks the engine; the two must agree, or options would be
  // refused for an engine that is not used.
  bool system_engine = command.system_resolver || !default_engine_is_cares();
  // An explicit --threads 1 passes, because one is what main uses with this engine anyway.
  if (command.threads > 1 && system_engine)
    return bad_usage("the system's resolver has threads of its own: no", "--threads");
  if (!command.servers.empty() && system_engine)
    return bad_usage("the system's resolver asks the system's servers: no", "--server");
  return 0;
}

}  // namespace

int parse_log_command(int argc, const char* const* argv, log_command* command) {
  // field_given is kept apart from the list of fields, since the default field 1 is put into that
  // list before the conflicts are checked.
  bool options_done = false, field_given = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // A lone "-" and an empty argument are paths, and after "--" so is everything, even "-x".
    if (options_done || argument[0] != '-' || strcmp(argument, "-") == 0) {
      command->paths.push_back(argument);
      continue;
    }
    if (strcmp(argument, "--") == 0) {
      options_done = true;
      continue;
    }
    if (argument[1] == '-') {
      // --name, --name VALUE, --name=VALUE
      const char* name = argument + 2;
      const char* equals = strchr(name, '=');
      size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
      const option_spec* spec = long_option(name, length);
      if (!spec)
        return bad_usage("unknown option", argument);
      const char* value = nullptr;
      // The next argument is taken as it stands, even when it starts with a dash: in "--cache
      // --stats" the file is called "--stats".
      if (spec->kind != NO_VALUE)
        value = equals ? equals + 1 : i + 1 < argc ? argv[++i] : nullptr;
      else if (equals)
        return bad_usage("this option takes no value:", argument);
      field_given = field_given || spec->apply == set_fields;
      if (int status = apply_option(*spec, value, command))
        return status;
      continue;
    }
    // -abc, -f3, -f 3
    for (const char* letter = argument + 1; *letter; ++letter) {
      const option_spec* spec = short_option(*letter);
      if (!spec) {
        char shown[3] = {'-', *letter, 0};
        return bad_usage("unknown option", shown);
      }
      const char* value = nullptr;
      bool last = false;
      if (spec->kind != NO_VALUE) {
        // The rest of the argument is the value when there is any: -af3 sets a, then gives "3" to
        // f. An equals sign is not skipped, so -f=3 hands over "=3" and is refused.
        value = letter[1] ? letter + 1 : i + 1 < argc ? argv[++i] : nullptr;
        last = true;
      }
      field_given = field_given || spec->apply == set_fields;
      if (int status = apply_option(*spec, value, command))
        return status;
      // Without this the letters of a value just used would be read as options in turn.
      if (last)
        break;
    }
  }
  // Help and version skip the checks below, so they are shown even beside options that do not go
  // together.
  if (command->what != log_command::RUN)
    return 0;
  if (command->filter.fields.empty())
    command->filter.fields.push_back(1);
  return check_together(*command, field_given);
}

void print_log_usage(FILE* stream) {
  fputs(
      "Usage: revname-log [OPTION...] [FILE...]\n"
      "Writes each line of the FILEs (or of the standard input, also for -) with\n"
      "the address in field 1 (or as the options say) replaced by its host name,\n"
      "in input order, each line as soon as its lookups and those of the lines\n"
      "before it are done. Fields are separated by spaces and tabs; an address\n"
      "is IPv4 (four decimal parts, no leading zeros) or IPv6 (::ffff:a.b.c.d\n"
      "looked up as IPv4; a zone id, %eth0, stays after the name). Everything\n"
      "else passes byte for byte.\n"
      "\n"
      "A name is printed only when its own forward lookup holds the address.\n"
      "\n",
      stream);
  for (const option_spec& spec : OPTIONS) {
    char head[64];
    snprintf(head, sizeof head, "  %c%c%s--%s%s%s", spec.letter ? '-' : ' ',
             spec.letter ? spec.letter : ' ', spec.letter ? ", " : "  ", spec.name,
             spec.argument ? " " : "", spec.argument ? spec.argument : "");
    // The help beside the name when there is room, else below it, in one
    // column, its words wrapped within 79 columns.
    const int column = 24, right = 79;
    // The text needs a blank before column 24, so a head of up to 22 characters shares its line:
    // --field's has 22 and stays, --name-field's has 23 and gets a line of its own.
    int width = static_cast<int>(strlen(head));
    fputs(head, stream);
    if (width >= column - 1) {
      fputc('\n', stream);
      width = 0;
    }
    int at = width;
    const char* word = spec.help;
    std::string default_text = std::to_string(spec.fixed_default);
    while (*word) {
      size_t length = strcspn(word, " \n");
      // (the default from the table, in place of its word, with what
      // follows it: "DEFAULT," or "DEFAULT)")
      std::string shown(word, length);
      // Replaced before the width is measured, so wrapping counts "500000," and not "DEFAULT,".
      size_t stand = shown.find(DEFAULT_WORD);
      if (stand != std::string::npos)
        shown.replace(stand, strlen(DEFAULT_WORD), default_text);
      // The 1 is the blank before the word: at 70, eight characters end at 79 and fit, nine do
      // not. A word at the start of the column is never moved, so an overlong one is written as it
      // is.
      if (at > column && at + 1 + static_cast<int>(shown.size()) > right) {
        fputc('\n', stream);
        at = 0;
      }
      if (at < column) {
        fprintf(stream, "%*s", column - at, "");
        at = column;
      } else {
        fputc(' ', stream);
        ++at;
      }
      fputs(shown.c_str(), stream);
      at += static_cast<int>(shown.size());
      word += length;
      // A newline in the help text counts as a blank, so where the table breaks its strings has no
      // effect on the output.
      while (*word == ' ' || *word == '\n')
        ++word;
    }
    fputc('\n', stream);
  }
  // The table is the same in each build, so what this one cannot do is told after it.
  if (!default_engine_is_cares())
    fputs(
        "\nThis build has no c-ares: it looks names up through the system's resolver,\n"
        "256 at a time, and checks the first PTR name only.\n",
        stream);
  if (!cache_file_available())
    fputs("This build has no SQLite: it keeps no cache file (--cache is not for it).\n", stream);
}
