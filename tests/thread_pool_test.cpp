// The thread pool over the fake system layer: every start runs its body
// once, idle threads are reused, and a start with no thread answers 0.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_system.h"
#include "os/threads.h"

namespace {

std::atomic<int> bodies_ended{0};

struct latch {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
};

void count_and_exit(void* argument) {
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  bodies_ended.fetch_add(1);
  os_exit_thread();
}

void count_and_return(void* argument) {
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  bodies_ended.fetch_add(1);
}

// Waits for the latch, then ends through the platform's exit.
void wait_then_exit(void* argument) {
  latch* gate = static_cast<latch*>(argument);
  {
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->opened.wait(hold, [gate] { return gate->open; });
  }
  bodies_ended.fetch_add(1);
  os_exit_thread();
}

void wait_for_bodies(int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bodies_ended.load() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(count, bodies_ended.load());
}

// Starts `count` bodies that wait on the latch; answers how many started.
int start_waiting(latch* gate, int count) {
  int started = 0;
  for (int i = 0; i < count; ++i)
    started += os_start_thread(wait_then_exit, gate, 4096);
  return started;
}

void open_latch(latch* gate) {
  std::lock_guard<std::mutex> hold(gate->lock);
  gate->open = true;
  gate->opened.notify_all();
}

TEST(ThreadPoolTest, EveryStartRunsItsBodyExactlyOnce) {
  const int starts = 2000;
  std::vector<std::atomic<int>> runs(starts);
  bodies_ended = 0;
  for (int i = 0; i < starts; ++i) {
    // Half end through the platform's exit, half by returning.
    os_thread_body body = i % 2 ? count_and_exit : count_and_return;
    ASSERT_TRUE(os_start_thread(body, &runs[i], 4096));
  }
  wait_for_bodies(starts);
  for (int i = 0; i < starts; ++i)
    EXPECT_EQ(1, runs[i].load()) << "start " << i;
  // Bodies that end quickly leave idle threads behind for later starts.
  EXPECT_LT(fake_system.threads_created.load(), starts);
}

TEST(ThreadPoolTest, MoreStartsThanIdleThreadsMakeNewOnesAndIdleOnesAreReused) {
  // Every thread made so far is idle once its bodies have ended and it
  // is back in the pool.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bodies_ended = 0;
  int idle = fake_system.threads_created.load();
  latch first;
  ASSERT_EQ(idle + 5, start_waiting(&first, idle + 5));
  EXPECT_EQ(idle + 5, fake_system.threads_created.load());
  open_latch(&first);
  wait_for_bodies(idle + 5);
  // Bodies end before their thread is back in the pool; let them get back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  latch second;
  ASSERT_EQ(idle + 5, start_waiting(&second, idle + 5));
  EXPECT_EQ(idle + 5, fake_system.threads_created.load());  // all reused
  open_latch(&second);
  wait_for_bodies(2 * (idle + 5));
}

// The smallest stack among the threads that ran note_stack.
std::atomic<size_t> smallest_stack{SIZE_MAX};
void note_stack(void*) {
  size_t size = fake_thread_stack_size();
  size_t seen = smallest_stack.load();
  while (size < seen && !smallest_stack.compare_exchange_weak(seen, size)) {
  }
  bodies_ended.fetch_add(1);
}

TEST(ThreadPoolTest, AStartRunsOnAThreadWithAtLeastTheStackItAsksFor) {
  // Idle threads with small stacks first, then starts that ask for more:
  // none of them may run on one of the small ones.
  bodies_ended = 0;
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(os_start_thread(count_and_return, &runs, 4096));
  wait_for_bodies(20);
  bodies_ended = 0;
  smallest_stack = SIZE_MAX;
  const size_t large = 256 * 1024;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(os_start_thread(note_stack, nullptr, large));
  wait_for_bodies(20);
  EXPECT_GE(smallest_stack.load(), large);
}

TEST(ThreadPoolTest, FailedCreationAnswersZeroAndRunsNothing) {
  bodies_ended = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int idle = fake_system.threads_created.load();
  latch busy;
  ASSERT_EQ(idle, start_waiting(&busy, idle));  // no idle thread is left
  fake_system.creations_fail = true;
  std::atomic<int> runs{0};
  EXPECT_FALSE(os_start_thread(count_and_return, &runs, 4096));
  fake_system.creations_fail = false;
  open_latch(&busy);
  wait_for_bodies(idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, runs.load());
}

}  // namespace
