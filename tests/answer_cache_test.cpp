// The answer cache over the fake system layer: one system lookup per
// address, whatever the number of callers, and the rules on what is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_system.h"
#include "os/lookups.h"
#include "revname/cache/answer_cache.h"

namespace {

// The cache lives for the whole process, so every test asks addresses of
// its own, told apart by the first byte.
std::string address(int test, int i) {
  return std::to_string(test) + "." + std::to_string(i / 65536 % 256) + "." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// The cached lookup of dotted text: the name, or "" for none.
std::string lookup(const std::string& dotted) {
  unsigned char bytes[4];
  unsigned parts[4];
  sscanf(dotted.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned char>(parts[i]);
  char* name = cached_reverse_lookup(bytes);
  std::string text = name ? name : "";
  free(name);
  return text;
}

bool wait_until(bool (*done)(), double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

os_lookup_answer no_name(const std::string&, char**) {
  return os_lookup_answer::no_name;
}

os_lookup_answer try_again(const std::string&, char**) {
  return os_lookup_answer::try_again;
}

class AnswerCacheTest : public testing::Test {
 protected:
  void TearDown() override {
    release_fake_lookups();
    fake_system.answer_for = nullptr;
    fake_system.deadline_ms = 60 * 1000;
  }
};

// Callers of one address held back at the gate, then let go.
std::vector<std::string> ask_at_once(const std::string& dotted, int callers) {
  std::vector<std::string> answers(callers);
  std::vector<std::thread> threads;
  hold_fake_lookups();
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&answers, &dotted, i] { answers[i] = lookup(dotted); });
  // Let them all arrive; any that come after the answer find it cached,
  // which must give the same count.
  EXPECT_TRUE(wait_until([] { return fake_system.lookups_at_gate.load() > 0; }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release_fake_lookups();
  for (auto& thread : threads)
    thread.join();
  return answers;
}

TEST_F(AnswerCacheTest, OneAddressFromManyThreadsIsLookedUpOnce) {
  std::string dotted = address(1, 7);
  std::vector<std::string> answers = ask_at_once(dotted, 100);
  EXPECT_EQ(1, fake_lookups_of(dotted));
  for (const auto& answer : answers)
    EXPECT_EQ(fake_name_of(dotted), answer);
  // Later callers get the kept name, each a copy of its own.
  EXPECT_EQ(fake_name_of(dotted), lookup(dotted));
  EXPECT_EQ(1, fake_lookups_of(dotted));
}

TEST_F(AnswerCacheTest, NoNameIsAskedOncePerRun) {
  fake_system.answer_for = no_name;
  std::string dotted = address(2, 1);
  EXPECT_EQ("", lookup(dotted));
  advance_fake_clock(24 * 3600 * 1000);
  EXPECT_EQ("", lookup(dotted));
  EXPECT_EQ(1, fake_lookups_of(dotted));
}

TEST_F(AnswerCacheTest, TemporaryFailureReachesEveryWaiterAndIsAskedAgainAfterAMinute) {
  fake_system.answer_for = try_again;
  std::string dotted = address(3, 1);
  for (const auto& answer : ask_at_once(dotted, 20))
    EXPECT_EQ("", answer);
  EXPECT_EQ(1, fake_lookups_of(dotted));

  fake_system.answer_for = nullptr;
  advance_fake_clock(59 * 1000);
  EXPECT_EQ("", lookup(dotted));  // the failure still stands
  EXPECT_EQ(1, fake_lookups_of(dotted));
  advance_fake_clock(2 * 1000);
  EXPECT_EQ(fake_name_of(dotted), lookup(dotted));
  EXPECT_EQ(2, fake_lookups_of(dotted));
}

TEST_F(AnswerCacheTest, DistinctAddressesNeverShareAnAnswer) {
  const int addresses = 300, threads_count = 32;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < threads_count; ++t) {
    threads.emplace_back([t, &wrong] {
      // Each thread walks the addresses from its own starting point, so
      // the same address is asked by several threads at once.
      for (int i = 0; i < addresses; ++i) {
        std::string dotted = address(4, (i + t * 37) % addresses);
        if (lookup(dotted) != fake_name_of(dotted))
          wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(0, wrong.load());
  for (int i = 0; i < addresses; ++i)
    EXPECT_EQ(1, fake_lookups_of(address(4, i))) << address(4, i);
}

TEST_F(AnswerCacheTest, StalledLookupIsCutOffAtTheDeadlineAndItsLateNameKept) {
  fake_system.deadline_ms = 200;
  std::string dotted = address(5, 1);
  hold_fake_lookups();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ("", lookup(dotted));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(seconds, 0.19);
  EXPECT_LT(seconds, 5.0);
  // Cut off is a temporary failure: kept, with no second lookup.
  EXPECT_EQ("", lookup(dotted));
  EXPECT_EQ(1, fake_lookups_of(dotted));
  // The abandoned lookup answers at last; its name serves later callers.
  release_fake_lookups();
  EXPECT_TRUE(wait_until([] { return fake_system.lookups_at_gate.load() == 0; }, 10));
  EXPECT_TRUE(wait_until([] { return lookup(address(5, 1)) != ""; }, 10));
  EXPECT_EQ(fake_name_of(dotted), lookup(dotted));
  EXPECT_EQ(1, fake_lookups_of(dotted));
}

TEST_F(AnswerCacheTest, TooManyAbandonedLookupsFailAtOnceWithoutAskingMore) {
  const int abandoned = 256;
  fake_system.deadline_ms = 100;
  hold_fake_lookups();
  std::vector<std::thread> threads;
  for (int i = 0; i < abandoned; ++i)
    threads.emplace_back([i] { lookup(address(6, i)); });
  for (auto& thread : threads)
    thread.join();
  int asked = fake_system.lookups.load();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ("", lookup(address(6, abandoned)));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 0.09);  // no wait for a deadline
  EXPECT_EQ(asked, fake_system.lookups.load());
  EXPECT_EQ(0, fake_lookups_of(address(6, abandoned)));

  // Once the stalled lookups end, new addresses are asked again.
  release_fake_lookups();
  EXPECT_TRUE(wait_until([] { return fake_system.lookups_at_gate.load() == 0; }, 10));
  EXPECT_TRUE(wait_until([] { return lookup(address(6, abandoned + 1)) != ""; }, 10));
}

}  // namespace
