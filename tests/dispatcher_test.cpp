#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "os/threads.h"
#include "revname/address_file.h"
#include "revname/lookup.h"

namespace {

const char* names_for_odd_last_byte(const std::string& dotted) {
  static std::map<std::string, std::string> names;
  static std::mutex names_lock;
  int last = atoi(dotted.c_str() + dotted.rfind('.') + 1);
  if (last % 2 == 0)
    return nullptr;
  std::lock_guard<std::mutex> hold(names_lock);
  std::string& name = names[dotted];
  if (name.empty())
    name = "host-" + dotted + ".example";
  return name.c_str();
}

std::string address_of(int i) {
  return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

std::vector<lookup_record*> make_list(int count) {
  std::vector<lookup_record*> records;
  for (int i = 0; i < count; ++i) {
    lookup_record* record = new lookup_record;
    record->address = strdup((address_of(i) + "\n").c_str());
    if (!records.empty())
      records.back()->next = record;
    records.push_back(record);
  }
  return records;
}

// Waits for each record in list order, as address-file mode does, and
// answers the results.
std::vector<std::string> wait_in_order(lookup_record* record) {
  std::vector<std::string> results;
  while (record) {
    char* result;
    while (!(result = record->result.load(std::memory_order_acquire)))
      os_yield();
    results.push_back(result);
    lookup_record* next = record->next;
    release_record(record);
    record = next;
  }
  return results;
}

std::vector<std::string> expected_results(int count) {
  std::vector<std::string> results;
  for (int i = 0; i < count; ++i) {
    std::string dotted = address_of(i);
    const char* name = names_for_odd_last_byte(dotted);
    results.push_back(name ? name : dotted);
  }
  return results;
}

class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_fake_platform();
    fake.name_for = names_for_odd_last_byte;
  }
  void TearDown() override {
    EXPECT_TRUE(wait_for_fake_threads(30));
    EXPECT_EQ(0, active_workers.load());
    EXPECT_EQ(0, active_lookups.load());
    EXPECT_EQ(0, fake.bodies_without_exit.load());  // each thread ends through the exit
  }

  // Dispatches a list of count records and answers the results in order.
  std::vector<std::string> dispatch(int count) {
    std::vector<lookup_record*> records = make_list(count);
    lookup_record* first = records.empty() ? nullptr : records[0];
    EXPECT_TRUE(os_start_thread(lookup_dispatcher, first, WORKER_STACK_SIZE));
    return wait_in_order(first);
  }

  // How many lookups each address had.
  std::map<std::string, int> lookups_per_address() {
    std::map<std::string, int> counts;
    std::lock_guard<std::mutex> hold(fake.calls_lock);
    for (const auto& call : fake.calls)
      ++counts[call.address];
    return counts;
  }
};

TEST_F(DispatcherTest, ResolvesEveryRecordOnceWithinTheLimits) {
  const int count = 1000;
  fake.max_lookup_microseconds = 3000;
  EXPECT_EQ(expected_results(count), dispatch(count));
  std::map<std::string, int> counts = lookups_per_address();
  EXPECT_EQ(static_cast<size_t>(count), counts.size());
  for (const auto& entry : counts)
    EXPECT_EQ(1, entry.second) << entry.first;
  EXPECT_LE(fake.most_lookups_in_flight.load(), MAX_LOOKUPS);
  EXPECT_GT(fake.most_lookups_in_flight.load(), 1);  // they did run at once
  // The dispatcher starts a worker only below the limit.
  EXPECT_LT(fake.most_workers_seen_at_start.load(), MAX_WORKERS);
  EXPECT_EQ(WORKER_STACK_SIZE, fake.smallest_stack_asked.load());
  EXPECT_EQ(count + 1, fake.starts_tried.load());
}

TEST_F(DispatcherTest, ManySlowLookupsFillButNeverPassTheLimits) {
  // The first lookups are held until the limit is reached, however slowly
  // threads start (sanitizers, a loaded machine); then each takes 20 ms so
  // that the dispatcher must wait at the limit again and again.
  const int count = 700;
  fake.hold_lookups_until_in_flight = MAX_LOOKUPS;
  fake.min_lookup_microseconds = 20000;
  fake.max_lookup_microseconds = 20000;
  EXPECT_EQ(expected_results(count), dispatch(count));
  EXPECT_EQ(MAX_LOOKUPS, fake.most_lookups_in_flight.load());
  EXPECT_LT(fake.most_workers_seen_at_start.load(), MAX_WORKERS);
}

TEST_F(DispatcherTest, EmptyListEndsTheDispatcherAtOnce) {
  EXPECT_TRUE(dispatch(0).empty());
  EXPECT_TRUE(wait_for_fake_threads(5));
  EXPECT_EQ(1, fake.starts_tried.load());
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(DispatcherTest, FailedStartsAreResolvedOnTheDispatcherInOrder) {
  struct {
    const char* name;
    bool (*start_fails)(int start_number);
    int failed;  // records the dispatcher resolves itself, of 300
  } cases[] = {
      // Start 1 is the dispatcher itself; every worker start fails.
      {"every worker", [](int n) { return n > 1; }, 300},
      {"every third", [](int n) { return n > 1 && (n - 1) % 3 == 0; }, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake_platform();
    fake.name_for = names_for_odd_last_byte;
    fake.start_fails = c.start_fails;
    const int count = 300;
    EXPECT_EQ(expected_results(count), dispatch(count));
    ASSERT_TRUE(wait_for_fake_threads(30));
    EXPECT_EQ(c.failed, fake.starts_failed.load());
    std::vector<std::string> on_dispatcher;
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      if (c.start_fails(i + 2))  // record i is start i + 2
        expected.push_back(address_of(i));
    }
    for (const auto& call : fake.calls) {
      if (call.thread_number == 1)
        on_dispatcher.push_back(call.address);
    }
    EXPECT_EQ(expected, on_dispatcher);
    EXPECT_EQ(static_cast<size_t>(count), lookups_per_address().size());
  }
}

}  // namespace
