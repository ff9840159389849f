// revname-log's filter (reader, window, resolver, writer) in one process,
// over a fake engine whose answers the test gives in any order, and a
// fake output that records every byte or fails when told.
#include "log/log_filter.h"

#include <gtest/gtest.h>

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
  made.field = 1;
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

TEST(LogFilter, LinesComeOutInInputOrderWhateverOrderTheAnswersComeIn) {
  fake_engine engine;
  fake_output output;
  log_filter filter(options(), &engine, &output);
  ASSERT_EQ(0, filter.start());
  const std::string input =
      "10.0.0.1 first\n"
      "no address\r\n"
      "10.0.0.2 second\n"
      "10.0.0.3 third, with no line end";
  ASSERT_EQ(READ_OK, filter.take(input.data(), input.size()));
  ASSERT_EQ(READ_OK, filter.end_input());
  ASSERT_TRUE(engine.wait_asked(3));
  engine.answer_later("10.0.0.3", ENGINE_FOUND, {"c.example"});
  engine.answer_later("10.0.0.2", ENGINE_NONE);
  ASSERT_TRUE(eventually([&] { return engine.pending().size() == 1; }));
  // The later lines are done, the first is not: nothing may be written.
  EXPECT_EQ("", output.written());
  engine.answer_later("10.0.0.1", ENGINE_FOUND, {"a.example"});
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
  log_filter filter(options(true), &engine, &output);
  ASSERT_EQ(0, filter.start());
  const std::string input = "from 10.0.0.1 to [::1]:80 via 10.0.0.2:443.\n";
  ASSERT_EQ(READ_OK, filter.take(input.data(), input.size()));
  ASSERT_TRUE(engine.wait_asked(3));
  engine.answer_later("10.0.0.2", ENGINE_FOUND, {"b.example"});
  ASSERT_TRUE(eventually([&] { return !is_pending(&engine, "10.0.0.2"); }));
  EXPECT_EQ("", output.written());
  engine.answer_later("10.0.0.1", ENGINE_FOUND, {"a.example"});
  // The IPv6 address's key is its first four bytes, dotted.
  engine.answer_later("0.0.0.0", ENGINE_NONE);
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ("from a.example to [::1]:80 via b.example:443.\n", output.written());
}

TEST(LogFilter, LinesWithNoAddressGoOutAtOnceAndInBatches) {
  fake_engine engine;
  fake_output output;
  log_filter filter(options(), &engine, &output);
  ASSERT_EQ(0, filter.start());
  std::string input;
  for (int i = 0; i < 1000; ++i)
    input += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(READ_OK, filter.take(input.data(), input.size()));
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
  } cases[] = {
      {"in lines", {4, 1 << 20}, 4},
      // Lines of 20 bytes: three fit in 64 bytes.
      {"in bytes", {1000, 64}, 3},
  };
  for (const auto& c : cases) {
    fake_engine engine;
    fake_output output;
    log_filter filter(options(), &engine, &output, c.bounds);
    ASSERT_EQ(0, filter.start()) << c.what;
    std::string expected;
    std::thread reader([&] {
      for (int i = 1; i <= 10; ++i) {
        char line[32];
        snprintf(line, sizeof line, "10.0.0.%-3d 123456789\n", i);  // 20 bytes
        filter.take(line, strlen(line));
      }
      filter.end_input();
    });
    ASSERT_TRUE(engine.wait_asked(static_cast<int>(c.held))) << c.what;
    // The first line's answer is held back: the reader waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(static_cast<int>(c.held), engine.reverse_asked()) << c.what;
    for (int i = 1; i <= 10; ++i) {
      std::string key = "10.0.0." + std::to_string(i);
      ASSERT_TRUE(eventually([&] { return is_pending(&engine, key); })) << c.what << " " << key;
      engine.answer_later(key, ENGINE_FOUND, {"host" + std::to_string(i) + ".example"});
      char line[40];
      snprintf(line, sizeof line, "host%d.example%*s 123456789\n", i, i < 10 ? 2 : 1, "");
      expected += line;
    }
    reader.join();
    log_filter_counts counts;
    filter.finish(&counts);
    EXPECT_EQ(expected, output.written()) << c.what;
    EXPECT_LE(engine.most_in_flight(), static_cast<int>(c.held)) << c.what;
  }
}

TEST(LogFilter, AStopLetsTheLookupsGoAndWritesEveryLineRead) {
  fake_engine engine;
  fake_output output;
  log_filter filter(options(true), &engine, &output);
  ASSERT_EQ(0, filter.start());
  const std::string input =
      "10.0.0.1 answered\n"
      "10.0.0.2 and 10.0.0.1 half answered\n"
      "10.0.0.3 never answered\n";
  ASSERT_EQ(READ_OK, filter.take(input.data(), input.size()));
  ASSERT_TRUE(engine.wait_asked(3));
  engine.answer_later("10.0.0.1", ENGINE_FOUND, {"a.example"});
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
  log_filter filter(options(), &engine, &output);
  ASSERT_EQ(0, filter.start());
  const std::string line = "no address\n";
  read_result result = READ_OK;
  // The reader hears of the failure at its next hand after the writer met it.
  ASSERT_TRUE(eventually([&] {
    result = filter.take(line.data(), line.size());
    return result != READ_OK;
  }));
  EXPECT_EQ(READ_OUTPUT_FAILED, result);
  log_filter_counts counts;
  filter.finish(&counts);
  EXPECT_EQ(ENOSPC, filter.output_error());
  EXPECT_EQ("", output.written());
}

}  // namespace
