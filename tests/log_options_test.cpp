// revname-log's command line over its table of options: each form, each
// bad form with its message, and the ranges' edges.
#include "log/filter/log_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds one run of the option parser: the status it returned, the command it filled in and what it
// wrote to the error stream. Most tests here hand their arguments to parse(), which returns this
// struct, and then compare its parts with a table row. Good command lines are judged by status 0
// and the command's fields, bad ones by LOG_BAD_USAGE and a piece of the message. The last test
// calls the parser directly instead, because it needs a command that already holds the defaults.
struct parsed {
  int status;
  log_command command;
  std::string error;  // the error stream
};

// Takes the arguments without the program name and puts it in front, where argv[0] stands. The
// vector is a copy, so the insertion leaves the caller's table row as it was for later messages.
parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "revname-log");
  parsed result;
  // The capture has to begin before the parser runs and be collected after it. GoogleTest allows
  // one stderr capture at a time, so a call that left its capture open would abort the next one.
  testing::internal::CaptureStderr();
  result.status = parse_log_command(static_cast<int>(args.size()), args.data(), &result.command);
  result.error = testing::internal::GetCapturedStderr();
  return result;
}

TEST(LogOptions, EveryFormOfAnOptionAndItsValue) {
  struct {
    std::vector<const char*> args;
    std::vector<int> fields;
    bool anywhere, stats;
    std::vector<std::string> paths;
  } cases[] = {
      {{}, {1}, false, false, {}},
      {{"--field", "3"}, {3}, false, false, {}},
      {{"--field=3"}, {3}, false, false, {}},
      {{"-f3"}, {3}, false, false, {}},
      {{"-f", "3"}, {3}, false, false, {}},
      {{"-f", "3,1,3"}, {1, 3}, false, false, {}},      // in order, once each
      {{"-f", "1", "-f", "2"}, {2}, false, false, {}},  // the last one given
      {{"-as"}, {1}, true, true, {}},                   // bundled
      {{"-sa", "x.log"}, {1}, true, true, {"x.log"}},
      {{"-sf2", "a"}, {2}, false, true, {"a"}},  // a value ends the bundle
      {{"-", "--", "-a", "--stats"}, {1}, false, false, {"-", "-a", "--stats"}},
      {{"a", "--stats", "b"}, {1}, false, true, {"a", "b"}},  // options among paths
  };
  for (const auto& c : cases) {
    parsed got = parse(c.args);
    std::string shown;
    for (const char* arg : c.args)
      shown += std::string(arg) + " ";
    // Stops the whole test at the first refused row, since the fields of a command that failed to
    // parse are not worth comparing.
    ASSERT_EQ(0, got.status) << shown << got.error;
    EXPECT_EQ(c.fields, got.command.filter.fields) << shown;
    EXPECT_EQ(c.anywhere, got.command.filter.anywhere) << shown;
    EXPECT_EQ(c.stats, got.command.stats) << shown;
    // Copied into strings so that the paths compare by their text.
    std::vector<std::string> paths(got.command.paths.begin(), got.command.paths.end());
    EXPECT_EQ(c.paths, paths) << shown;
    EXPECT_EQ("", got.error) << shown;
  }
}

TEST(LogOptions, JsonPathsCarryTheirOwnNameFields) {
  parsed got = parse(
      {"-j", ".src", "-n", ".src_host", "--json", ".dst", "--json=.via", "--name-field=.via_host"});
  ASSERT_EQ(0, got.status) << got.error;
  const std::vector<json_address>& json = got.command.filter.json;
  // Must hold before the indexing below, which reads elements 0 to 2.
  ASSERT_EQ(3u, json.size());
  EXPECT_TRUE(json[0].has_name_field);
  // The parsed keys drop the leading dot, whereas text keeps the path as it was typed: "src_host"
  // here, ".src" below.
  EXPECT_EQ("src_host", json[0].name_field.keys.back());
  EXPECT_FALSE(json[1].has_name_field);
  EXPECT_TRUE(json[2].has_name_field);
  EXPECT_EQ("via_host", json[2].name_field.keys.back());
  EXPECT_EQ(".src", json[0].text);
}

// Pairs the last good value with the first bad one where a bound is tested from both sides: 64
// threads pass and 65 do not. The --memory-cache rows also refuse a sign, a leading blank,
// trailing letters and an empty value.
TEST(LogOptions, NumbersAtTheEdgesOfTheirRanges) {
  struct {
    const char* option;
    const char* value;
    bool good;
  } cases[] = {
      {"--concurrency", "1", true},     {"--concurrency", "100000", true},
      {"--concurrency", "0", false},    {"--concurrency", "100001", false},
      {"--threads", "64", true},        {"--threads", "65", false},
      {"--rate", "10000000", true},     {"--rate", "10000001", false},
      {"--timeout", "1", true},         {"--timeout", "600000", true},
      {"--timeout", "600001", false},   {"--tries", "8", true},
      {"--tries", "0", false},          {"--cache-days", "36500", true},
      {"--cache-days", "36501", false}, {"--memory-cache", "100000000", true},
      {"--memory-cache", "-1", false},  {"--memory-cache", "+5", false},
      {"--memory-cache", " 5", false},  {"--memory-cache", "5x", false},
      {"--memory-cache", "", false},    {"--field", "1000000", true},
      {"--field", "1000001", false},    {"--field", "-1", false},
  };
  for (const auto& c : cases) {
    parsed got = parse({c.option, c.value});
    EXPECT_EQ(c.good ? 0 : LOG_BAD_USAGE, got.status) << c.option << " " << c.value;
    if (!c.good) {
      // The message has to name the option at fault and point to --help, not merely fail.
      EXPECT_NE(std::string::npos, got.error.find(c.option)) << got.error;
      EXPECT_NE(std::string::npos, got.error.find("Try 'revname-log --help'.")) << got.error;
    }
  }
}

// Each row gives only a part of the expected message. A short option is reported by its long name,
// so -c yields --concurrency, and in the bundle -ax only the unknown x is named. A second -n after
// one --json is refused, as the first has already taken it.
TEST(LogOptions, BadUsageSaysWhatIsWrong) {
  struct {
    std::vector<const char*> args;
    const char* said;  // in the message
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-ax"}, "unknown option '-x'"},
      {{"--stats=1"}, "this option takes no value: '--stats=1'"},
      {{"--concurrency"}, "--concurrency needs a value: a number of lookups, 1 or more"},
      {{"-c"}, "--concurrency needs a value"},
      {{"--cache", ""}, "--cache needs a value: FILE"},
      {{"--json", "a.b"}, "--json needs a path of object keys"},
      {{"--name-field", ".h"}, "--name-field follows the --json whose name it holds"},
      {{"-j", ".a", "-n", ".h", "-n", ".i"}, "--name-field follows the --json"},
      {{"--anywhere", "--field", "2"}, "--anywhere looks at every word"},
      {{"--json", ".a", "-f", "2"}, "--json reads members of each line"},
      {{"--json", ".a", "-k"}, "--json keeps the address with --name-field"},
      {{"--no-name-value", "-"}, "--no-name-value goes with --name-field"},
      {{"--json", ".a", "--failure-value", "x"}, "--failure-value goes with --name-field"},
      {{"--skip", "10.0.0.1/8"}, "--skip needs ADDRESS/BITS"},
      {{"--only", "somewhere"}, "--only needs ADDRESS/BITS"},
      {{"--server", "[::1"}, "--server needs an address"},
      {{"--server", "192.0.2.1:"}, "--server needs an address"},
      {{"--server", "192.0.2.1:053"}, "--server needs an address"},
      {{"--system-resolver", "--threads", "2"}, "the system's resolver has threads of its own"},
      {{"--system-resolver", "--server", "192.0.2.1"}, "the system's resolver asks"},
  };
  for (const auto& c : cases) {
    parsed got = parse(c.args);
    EXPECT_EQ(LOG_BAD_USAGE, got.status) << c.said;
    EXPECT_NE(std::string::npos, got.error.find(c.said)) << got.error;
  }
}

// As c-ares takes them: an IPv6 address in brackets only before a port.
TEST(LogOptions, ServersInTheirForms) {
  // Brackets without a port are removed, so "[2001:db8::3]" is stored as "2001:db8::3", while
  // "[2001:db8::1]:53" keeps them to set the address apart from the port.
  parsed got = parse({"--server", "192.0.2.1", "-r", "192.0.2.2:5353", "--server=[2001:db8::1]:53",
                      "--server", "2001:db8::2", "--server", "[2001:db8::3]"});
  ASSERT_EQ(0, got.status) << got.error;
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2:5353", "[2001:db8::1]:53",
                                      "2001:db8::2", "2001:db8::3"}),
            got.command.servers);
}

TEST(LogOptions, HelpAndVersionAreAskedWhateverElseIsGiven) {
  EXPECT_EQ(log_command::HELP, parse({"-h"}).command.what);
  // Without --help, --anywhere together with a field is bad usage; the request for help wins.
  EXPECT_EQ(log_command::HELP, parse({"--anywhere", "--help", "-f", "2"}).command.what);
  EXPECT_EQ(log_command::VERSION, parse({"-V"}).command.what);
}

// The defaults a run starts from are the table's, and --help writes the
// same numbers; an option given takes their place.
TEST(LogOptions, FixedDefaultsComeFromTheTable) {
  log_command command;
  // Comes before the parse, which then changes only what the arguments name: cache_days goes from
  // 7 to 30 and memory_cache stays at 500000.
  set_log_defaults(&command);
  EXPECT_EQ(500000u, command.filter.memory_cache);
  EXPECT_EQ(7, command.filter.cache_days);
  const char* args[] = {"revname-log", "--cache-days", "30"};
  ASSERT_EQ(0, parse_log_command(3, args, &command));
  EXPECT_EQ(30, command.filter.cache_days);
  EXPECT_EQ(500000u, command.filter.memory_cache);
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  print_log_usage(stream);
  // The stream's buffer and size are dependable only after a flush or close, so this precedes the
  // reading of text. The buffer stays allocated after the close and is released with free().
  fclose(stream);
  // (its words as one line, however they wrap)
  std::string help;
  for (size_t i = 0; i < size; ++i) {
    bool space = text[i] == ' ' || text[i] == '\n';
    // A blank is kept only after a non-blank, so leading blanks vanish and a line break with its
    // indent becomes one space. The searches below then match phrases that the help text wraps.
    if (!space || (!help.empty() && help.back() != ' '))
      help += space ? ' ' : text[i];
  }
  free(text);
  EXPECT_NE(std::string::npos, help.find("(default 500000, about 100 MiB)")) << help;
  EXPECT_NE(std::string::npos, help.find("in the cache and in memory (default 7)")) << help;
  EXPECT_EQ(std::string::npos, help.find("DEFAULT")) << help;
}

}  // namespace
