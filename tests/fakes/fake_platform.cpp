// A platform layer for the unit tests: lookups answered from the test's
// table, threads that can be told to fail to start, and a record of what
// the code under test asked for.
#include "fakes/fake_platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "os/lookups.h"
#include "os/network.h"
#include "os/process.h"
#include "os/streams.h"
#include "os/threads.h"
#include "revname/cache/answer_cache.h"
#include "revname/lookup.h"

// Shared by the test and all fake threads. The settings that are not atomic are read without a
// lock, so set them before the code under test starts threads.
fake_platform_state fake;

namespace {

thread_local int thread_number = 0;
// Whether the body of this fake thread has called os_exit_thread.
thread_local bool body_exited = false;

// Since os_exit_thread only sets a flag, control comes back here after the body. threads_ended is
// raised last, because wait_for_fake_threads takes it as the sign that the other records are
// complete.
void run_fake_thread(os_thread_body body, void* argument, int number) {
  thread_number = number;
  body_exited = false;
  body(argument);
  if (!body_exited)
    fake.bodies_without_exit.fetch_add(1);
  fake.threads_ended.fetch_add(1);
}

// A failed exchange reloads seen, so the loop ends once value is stored or another thread has
// stored at least as much. With 5 stored and value 7, a rival's 8 makes seen 8 and stops it.
void raise_to(std::atomic<int>* most, int value) {
  int seen = most->load();
  while (value > seen && !most->compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

// Call this only when no fake thread is running: a late one would count into the new records and
// upset wait_for_fake_threads.
void reset_fake_platform() {
  fake.name_for = nullptr;
  fake.min_lookup_microseconds = 0;
  fake.max_lookup_microseconds = 0;
  fake.hold_lookups_until_in_flight = 0;
  fake.start_fails = nullptr;
  fake.socket_starts_well = true;
  fake.socket_starts = 0;
  fake.socket_stops = 0;
  fake.starts_tried = 0;
  fake.starts_failed = 0;
  fake.threads_ended = 0;
  fake.lookups_in_flight = 0;
  fake.most_lookups_in_flight = 0;
  fake.bodies_without_exit = 0;
  fake.most_workers_seen_at_start = 0;
  // A record of the smallest starts at the largest value, so that any lower request replaces it.
  fake.smallest_stack_asked = SIZE_MAX;
  std::lock_guard<std::mutex> hold(fake.calls_lock);
  fake.calls.clear();
}

int fake_thread_number() {
  return thread_number;
}

// Failed starts never end, so they are taken off: with 5 tried and 2 failed, it waits for 3 ends.
// It polls each millisecond, as the threads are detached and cannot be joined.
bool wait_for_fake_threads(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (fake.threads_ended.load() < fake.starts_tried.load() - fake.starts_failed.load()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool os_socket_start() {
  fake.socket_starts.fetch_add(1);
  return fake.socket_starts_well;
}

void os_socket_stop() {
  fake.socket_stops.fetch_add(1);
}

void os_setup_streams() {}

const char* os_program_path(const char*) {
  return "/fake/bin/revname";
}

uint32_t os_parse_ipv4(const char* text) {
  unsigned parts[4];
  char rest;
  // Strict dotted quads only, with nothing but white space after them.
  int got = sscanf(text, "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3], &rest);
  if (got < 4 || (got == 5 && !strchr(" \t\r\n\v\f", rest)))
    return OS_ADDRESS_NONE;
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) {
    if (parts[i] > 255)
      return OS_ADDRESS_NONE;
    bytes[i] = static_cast<unsigned char>(parts[i]);
  }
  uint32_t address;
  memcpy(&address, bytes, sizeof address);
  return address;
}

// The call is recorded before any waiting, so it shows even while held. The result is a heap copy
// made by strdup, or null for no name.
char* cached_reverse_lookup(const unsigned char address[4]) {
  char dotted[16];
  snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  {
    std::lock_guard<std::mutex> hold(fake.calls_lock);
    fake.calls.push_back({dotted, thread_number});
  }
  raise_to(&fake.most_lookups_in_flight, fake.lookups_in_flight.fetch_add(1) + 1);
  auto hold_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Tests the peak and not the current count, so once enough lookups have met, all waiters pass
  // even if some have already left.
  while (fake.most_lookups_in_flight.load() < fake.hold_lookups_until_in_flight &&
         std::chrono::steady_clock::now() < hold_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (fake.max_lookup_microseconds > 0) {
    // Seeding by thread number gives each thread its own repeatable sequence. With 100 and 300 as
    // limits, spread is 200 and the remainder is 0 to 200, so both limits can occur.
    thread_local std::minstd_rand random(static_cast<unsigned>(thread_number) + 1);
    int spread = fake.max_lookup_microseconds - fake.min_lookup_microseconds;
    std::this_thread::sleep_for(
        std::chrono::microseconds(fake.min_lookup_microseconds + random() % (spread + 1)));
  }
  fake.lookups_in_flight.fetch_sub(1);
  const char* name = fake.name_for ? fake.name_for(dotted) : nullptr;
  return name ? strdup(name) : nullptr;
}

bool os_start_thread(os_thread_body body, void* argument, size_t stack_size) {
  // Counted before the outcome is known, so a thread is included in starts_tried before it can
  // run. Numbers begin at 1, leaving 0 for the test's thread.
  int number = fake.starts_tried.fetch_add(1) + 1;
  size_t smallest = fake.smallest_stack_asked.load();
  while (stack_size < smallest &&
         !fake.smallest_stack_asked.compare_exchange_weak(smallest, stack_size)) {
  }
  raise_to(&fake.most_workers_seen_at_start, active_workers.load());
  if (fake.start_fails && fake.start_fails(number)) {
    fake.starts_failed.fetch_add(1);
    return false;
  }
  std::thread(run_fake_thread, body, argument, number).detach();
  return true;
}

// Returns to its caller instead of ending the thread, so statements after the call in a body still
// run.
void os_exit_thread() {
  body_exited = true;
}

void os_yield() {
  std::this_thread::yield();
}
