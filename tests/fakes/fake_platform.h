// Controls and records of the fake platform layer that the unit tests
// link in place of the real one.
#ifndef REVNAME_FAKE_PLATFORM_H_
#define REVNAME_FAKE_PLATFORM_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One lookup that the fake was asked for.
struct fake_lookup_call {
  std::string address;  // dotted text of the 4 bytes asked for
  int thread_number;    // 0 for the test's own thread, else the start's number
};

struct fake_platform_state {
  // What the fake answers. The name for an address, or null for none;
  // by default, none for any address.
  const char* (*name_for)(const std::string& dotted) = nullptr;
  // Shortest and longest random time a lookup takes, in microseconds.
  int min_lookup_microseconds = 0;
  int max_lookup_microseconds = 0;
  // When above 0, each lookup first waits (20 s at most) until this many
  // were in flight at once, so that a test of the limits needs no timing.
  int hold_lookups_until_in_flight = 0;
  // Whether the start with this number (from 1) fails; by default none.
  bool (*start_fails)(int start_number) = nullptr;
  bool socket_starts_well = true;  // what os_socket_start answers

  // What the fake saw.
  std::atomic<int> socket_starts{0};
  std::atomic<int> socket_stops{0};
  std::atomic<int> starts_tried{0};
  std::atomic<int> starts_failed{0};
  std::atomic<int> threads_ended{0};
  std::atomic<int> bodies_without_exit{0};  // returned without os_exit_thread
  std::atomic<int> lookups_in_flight{0};
  std::atomic<int> most_lookups_in_flight{0};
  std::atomic<int> most_workers_seen_at_start{0};
  std::atomic<size_t> smallest_stack_asked{SIZE_MAX};
  std::mutex calls_lock;
  std::vector<fake_lookup_call> calls;
};

extern fake_platform_state fake;

// Puts the fake back to its defaults, with nothing seen.
void reset_fake_platform();

// Number of the fake thread that calls it: 0 for the test's own thread.
int fake_thread_number();

// Waits until every thread the fake started has ended: true when they did
// within the given seconds.
bool wait_for_fake_threads(double seconds);

#endif  // REVNAME_FAKE_PLATFORM_H_
