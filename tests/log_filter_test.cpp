// revname-log's filter (reader, window, resolver, writer) in one process,
// over a fake engine whose answers the test gives in any order, and a
// fake output that records every byte or fails when told.
#include "log/filter/log_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/fake_engine.h"

namespace {

class fake_output : public output_sink {
 public:
  bool write(const char* bytes, size_t length) override {
    std::lock_guard<std::mutex> held(mutex_);
    if (error_)
      return false;
    if (fail_with_) {
      error_ = fail_with_;
      return false;
    }
    written_.append(bytes, length);
    return true;
  }
  bool flush() override {
    std::lock_guard<std::mutex> held(mutex_);
    ++flushes_;
    return !error_;
  }
  int error() const override {
    std::lock_guard<std::mutex> held(mutex_);
    return error_;
  }
  // Every later write fails with this error number.
  void fail_with(int error) {
    std::lock_guard<std::mutex> held(mutex_);
    fail_with_ = error;
  }
  std::string written() {
    std::lock_guard<std::mutex> held(mutex_);
    return written_;
  }
  int flushes() {
    std::lock_guard<std::mutex> held(mutex_);
    return flushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::string written_;
  int fail_with_ = 0, error_ = 0, flushes_ = 0;
};

log_filter_options options(bool anywhere = false) {
  log_filter_options made = {};
  made.fields = {1};
  made.anywhere = anywhere;
  made.concurrency = 100;
  made.verify = false;
  made.cache_days = 7;
  return made;
}

// Waits up to a few seconds for what(): whether it came.
template <typename Condition>
bool eventually(Condition what) {
  for (int i = 0; i < 500; ++i) {
    if (what())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return what();
}

bool is_pending(fake_engine* engine, const std::string& key) {
  for (const auto& lookup : engine->pending()) {
    if (lookup.key == key)
      return true;
  }
  return false;
}

// --memory-cache, --rate and --concurrency split among the lookup threads.
TEST(LogFilter, ABoundIsSplitAmongResolversToTheUnit) {
  struct {
    long whole;
    size_t parts;
    std::vector<long> each;
  } cases[] = {
      {0, 4, {0, 0, 0, 0}},  // no bound stays none
      {1000, 1, {1000}},
      {1000, 4, {250, 250, 250, 250}},
      {1003, 4, {251, 251, 251, 250}},  // the remainder to the first ones
      {7, 3, {3, 2, 2}},
      {2, 4, {1, 1, 1, 1}},  // none is left with 0, which would be no bound
  };
  for (const auto& c : cases) {
    std::vector<long> got;
    for (size_t i = 0; i < c.parts; ++i)
      got.push_back(part_of(c.whole, c.parts, i));
    EXPECT_EQ(c.each, got) << c.whole << " over " << c.parts;
  }
}

TEST(LogFilter, LinesComeOutInInputOrderWhateverOrderTheAnswersComeIn) {
  fake_engine engine;
  fake_output output;
  log_filter filter(options(), {&engine}, &output);
  ASSERT_TRUE(filter.start());
  const std::string input =
      "10.0.0.1 first\n"
      "no address\r\n"
      "10.0.0.2 second\n"
      "10.0.0.3 third, with no line end";
  ASSERT_EQ(read_result::ok, filter.take(input.data(), input.size()));
  ASSERT_EQ(read_result::ok, filter.end_input());
  ASSERT_TRUE(engine.wait_asked(3));
  engine.answer_later("10.0.0.3", engine_status::found, {"c.example"});
  engine.answer_later("10.0.0.2", engine_status::none);
  ASSERT_TRUE(eventually([&] { return engine.pending().size() == 1; }));
  // The later lines are done, the first is not: nothing may be written.
  EXPECT_EQ("", output.written());
  engine.answer_later("10.0.0.1", engine_status::found, {"a.example"});
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ(
      "a.example first\n"
      "no address\r\n"
      "10.0.0.2 second\n"
      "c.example third, with no line end",
      output.written());
  EXPECT_EQ(4u, counts.lines);
  EXPECT_EQ(3u, counts.addresses);
  EXPECT_EQ(2u, counts.names);
}

TEST(LogFilter, ALinesAddressesAreNamedTogetherWhenTheLastAnswerComes) {
  fake_engine engine;
  fake_output output;
  log_filter filter(options(true), {&engine}, &output);
  ASSERT_TRUE(filter.start());
  const std::string input = "from 10.0.0.1 to [::1]:80 via 10.0.0.2:443.\n";
  ASSERT_EQ(read_result::ok, filter.take(input.data(), input.size()));
  ASSERT_TRUE(engine.wait_asked(3));
  engine.answer_later("10.0.0.2", engine_status::found, {"b.example"});
  ASSERT_TRUE(eventually([&] { return !is_pending(&engine, "10.0.0.2"); }));
  EXPECT_EQ("", output.written());
  engine.answer_later("10.0.0.1", engine_status::found, {"a.example"});
  // The IPv6 address's key is its first four bytes, dotted.
  engine.answer_later("0.0.0.0", engine_status::none);
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ("from a.example to [::1]:80 via b.example:443.\n", output.written());
}

// Three engines, each on a resolver thread of its own: the addresses of a
// log (some on every line, some on several lines) are split among them.
TEST(LogFilter, SeveralEnginesAskEachAddressOnceAndLinesStayInOrder) {
  fake_engine engines[3];
  fake_output output;
  log_filter filter(options(true), {&engines[0], &engines[1], &engines[2]}, &output);
  ASSERT_TRUE(filter.start());
  std::string input, expected;
  const int LINES = 40;
  for (int i = 0; i < LINES; ++i) {
    // 10.0.0.1 is on every line; the others come back every few lines.
    std::string line = "from 10.0.0." + std::to_string(2 + i % 13) + " via 10.0.0.1";
    std::string named = "from n" + std::to_string(2 + i % 13) + ".example via n1.example";
    if (i % 3 == 0) {
      line += " and 10.0.1." + std::to_string(i);
      named += " and 10.0.1." + std::to_string(i);  // no name
    }
    input += line + "\n";
    expected += named + "\n";
  }
  const int DISTINCT = 14 + (LINES + 2) / 3;
  ASSERT_EQ(read_result::ok, filter.take(input.data(), input.size()));
  ASSERT_EQ(read_result::ok, filter.end_input());
  auto asked = [&] {
    int sum = 0;
    for (fake_engine& engine : engines)
      sum += engine.reverse_asked();
    return sum;
  };
  ASSERT_TRUE(eventually([&] { return asked() == DISTINCT; }));
  // Each address went to one engine, the one its hash picks, and to no other.
  std::vector<std::vector<fake_engine::asked_lookup>> pending;
  for (int e = 0; e < 3; ++e) {
    pending.push_back(engines[e].pending());
    EXPECT_GT(pending.back().size(), 0u) << "engine " << e;
    for (const auto& lookup : pending.back()) {
      unsigned char address[4];
      ASSERT_EQ(4, sscanf(lookup.key.c_str(), "%hhu.%hhu.%hhu.%hhu", &address[0], &address[1],
                          &address[2], &address[3]));
      EXPECT_EQ(e, filter.resolver_of(address, 4)) << lookup.key;
    }
  }
  // The address on every line is answered last: until then nothing is
  // written, though every other answer has come.
  for (int e = 2; e >= 0; --e) {
    for (auto it = pending[e].rbegin(); it != pending[e].rend(); ++it) {
      if (it->key == "10.0.0.1")
        continue;
      if (it->key.compare(0, 7, "10.0.1.") == 0)
        engines[e].answer_later(it->key, engine_status::none);
      else
        engines[e].answer_later(it->key, engine_status::found,
                                {"n" + it->key.substr(7) + ".example"});
    }
  }
  ASSERT_TRUE(eventually([&] {
    size_t left = 0;
    for (fake_engine& engine : engines)
      left += engine.pending().size();
    return left == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ("", output.written());
  engines[filter.resolver_of(reinterpret_cast<const unsigned char*>("\x0a\x00\x00\x01"), 4)]
      .answer_later("10.0.0.1", engine_status::found, {"n1.example"});
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ(expected, output.written());
  EXPECT_EQ(static_cast<uint64_t>(DISTINCT), counts.lookups.reverse_lookups);
  EXPECT_EQ(static_cast<uint64_t>(LINES * 2 + (LINES + 2) / 3), counts.lookups.asked);
}

TEST(LogFilter, LinesWithNoAddressGoOutAtOnceAndInBatches) {
  fake_engine engine;
  fake_output output;
  log_filter filter(options(), {&engine}, &output);
  ASSERT_TRUE(filter.start());
  std::string input;
  for (int i = 0; i < 1000; ++i)
    input += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(read_result::ok, filter.take(input.data(), input.size()));
  // Written and flushed while the input goes on.
  EXPECT_TRUE(eventually([&] { return output.written() == input && output.flushes() > 0; }));
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ(input, output.written());
  EXPECT_EQ(0, engine.reverse_asked());
}

TEST(LogFilter, TheWindowHoldsNoMoreThanItsBounds) {
  struct {
    const char* what;
    window_bounds bounds;
    size_t held;  // lines the window takes while the first waits
    int engines;
  } cases[] = {
      {"in lines", {4, 1 << 20}, 4, 1},
      // Lines of 20 bytes: three fit in 64 bytes.
      {"in bytes", {1000, 64}, 3, 1},
      {"in lines, over three engines", {4, 1 << 20}, 4, 3},
      {"in bytes, over three engines", {1000, 64}, 3, 3},
  };
  for (const auto& c : cases) {
    fake_engine engines[3];
    std::vector<lookup_engine*> used;
    for (int e = 0; e < c.engines; ++e)
      used.push_back(&engines[e]);

    auto asked = [&] {
      int sum = 0;
      for (fake_engine& engine : engines)
        sum += engine.reverse_asked();
      return sum;
    };
    fake_output output;
    log_filter filter(options(), used, &output, c.bounds);
    ASSERT_TRUE(filter.start()) << c.what;
    auto engine_of = [&](int i) -> fake_engine& {
      unsigned char address[4] = {10, 0, 0, static_cast<unsigned char>(i)};
      return engines[filter.resolver_of(address, 4)];
    };
    std::string expected;
    std::thread reader([&] {
      for (int i = 1; i <= 10; ++i) {
        char line[32];
        snprintf(line, sizeof line, "10.0.0.%-3d 123456789\n", i);  // 20 bytes
        filter.take(line, strlen(line));
      }
      filter.end_input();
    });
    ASSERT_TRUE(eventually([&] { return asked() >= static_cast<int>(c.held); })) << c.what;
    // The first line's answer is held back: the reader waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(static_cast<int>(c.held), asked()) << c.what;
    for (int i = 1; i <= 10; ++i) {
      std::string key = "10.0.0." + std::to_string(i);
      ASSERT_TRUE(eventually([&] { return is_pending(&engine_of(i), key); }))
          << c.what << " " << key;
      engine_of(i).answer_later(key, engine_status::found,
                                {"host" + std::to_string(i) + ".example"});
      char line[40];
      snprintf(line, sizeof line, "host%d.example%*s 123456789\n", i, i < 10 ? 2 : 1, "");
      expected += line;
    }
    reader.join();
    log_filter_counts counts;
    filter.finish(&counts);
    EXPECT_EQ(expected, output.written()) << c.what;
    for (fake_engine& engine : engines)
      EXPECT_LE(engine.most_in_flight(), static_cast<int>(c.held)) << c.what;
  }
}

TEST(LogFilter, AStopLetsTheLookupsGoAndWritesEveryLineRead) {
  fake_engine engine;
  fake_output output;
  log_filter filter(options(true), {&engine}, &output);
  ASSERT_TRUE(filter.start());
  const std::string input =
      "10.0.0.1 answered\n"
      "10.0.0.2 and 10.0.0.1 half answered\n"
      "10.0.0.3 never answered\n";
  ASSERT_EQ(read_result::ok, filter.take(input.data(), input.size()));
  ASSERT_TRUE(engine.wait_asked(3));
  engine.answer_later("10.0.0.1", engine_status::found, {"a.example"});
  ASSERT_TRUE(eventually([&] { return engine.pending().size() == 2; }));
  filter.stop();
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ(
      "a.example answered\n"
      "10.0.0.2 and a.example half answered\n"
      "10.0.0.3 never answered\n",
      output.written());
}

TEST(LogFilter, AFailedWriteStopsTheReadingAndIsKept) {
  fake_engine engine;
  fake_output output;
  output.fail_with(ENOSPC);
  log_filter filter(options(), {&engine}, &output);
  ASSERT_TRUE(filter.start());
  const std::string line = "no address\n";
  read_result result = read_result::ok;
  // The reader hears of the failure at its next hand after the writer met it.
  ASSERT_TRUE(eventually([&] {
    result = filter.take(line.data(), line.size());
    return result != read_result::ok;
  }));
  EXPECT_EQ(read_result::output_failed, result);
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ(ENOSPC, filter.output_error());
  EXPECT_EQ("", output.written());
}

TEST(LogFilter, AFailedWriteLetsTheLookupsGo) {
  fake_engine engine;
  fake_output output;
  output.fail_with(EPIPE);
  log_filter filter(options(), {&engine}, &output);
  ASSERT_TRUE(filter.start());
  // The first line's write fails; the second's lookup (asked, or let go
  // before it could be) is never answered, and nothing is left to write
  // it to: finish returns all the same.
  const std::string input = "no address\n10.0.0.1 never answered\n";
  filter.take(input.data(), input.size());
  filter.end_input();
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ(EPIPE, filter.output_error());
  EXPECT_TRUE(filter.stopped());
}

std::atomic<bool> stop_was_asked{false};

bool fake_stop_asked() {
  return stop_was_asked.load();
}

TEST(LogFilter, AStopAskedWhileTheRunWaitsStopsItFromEveryState) {
  struct {
    const char* what;
    bool input_ended;  // else the reader waits for room in a full window
  } cases[] = {
      {"the reader waits for room", false},
      {"the input has ended and lookups are waited for", true},
  };
  for (const auto& c : cases) {
    stop_was_asked = false;
    fake_engine engine;
    fake_output output;
    log_filter filter(options(), {&engine}, &output, {2, 1 << 20}, nullptr, fake_stop_asked);
    ASSERT_TRUE(filter.start()) << c.what;
    read_result last = read_result::ok;
    std::thread reader([&] {
      const std::string input = "10.0.0.1 a\n10.0.0.2 b\n";
      filter.take(input.data(), input.size());
      const std::string more = "10.0.0.3 c\n";
      last = filter.take(more.data(), more.size());
      if (c.input_ended)
        filter.end_input();
    });
    if (c.input_ended) {
      // The window takes the third line once the first is written.
      ASSERT_TRUE(engine.wait_asked(2)) << c.what;
      engine.answer_later("10.0.0.1", engine_status::found, {"a.example"});
      reader.join();
      EXPECT_EQ(read_result::ok, last) << c.what;
    } else {
      ASSERT_TRUE(engine.wait_asked(2)) << c.what;
    }
    stop_was_asked = true;
    if (!c.input_ended) {
      reader.join();
      // The line handed once stopped is written as read, never asked.
      EXPECT_EQ(read_result::output_failed, last) << c.what;
    }
    log_filter_counts counts;
    filter.finish(&counts);
    EXPECT_TRUE(filter.stopped()) << c.what;
    EXPECT_EQ(c.input_ended ? "a.example a\n10.0.0.2 b\n10.0.0.3 c\n"
                            : "10.0.0.1 a\n10.0.0.2 b\n10.0.0.3 c\n",
              output.written())
        << c.what;
    EXPECT_EQ(c.input_ended ? 3 : 2, engine.reverse_asked()) << c.what;
  }
}

}  // namespace
