// Controls and records of the fake layer over the system that the unit
// tests of the thread pool and the answer cache link in place of src/os's
// locks, clock, threads and lookups: lookups answered by the
// test, which can hold them back; a clock the test moves; thread
// creations that can be told to fail.
#ifndef REVNAME_FAKE_SYSTEM_H_
#define REVNAME_FAKE_SYSTEM_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "os/lookups.h"

struct fake_system_state {
  // How a lookup answers: an os_lookup_answer, with *name set (a heap
  // text) for os_lookup_answer::name. By default every address has the name
  // "name-of-" and its dotted text.
  std::atomic<os_lookup_answer (*)(const std::string& dotted, char** name)> answer_for{nullptr};
  // What os_lookup_deadline_ms answers.
  std::atomic<int64_t> deadline_ms{60 * 1000};
  // While held, lookups wait at the gate before they answer.
  bool held = false;
  std::mutex gate_lock;
  std::condition_variable gate;
  // Whether thread creations fail.
  std::atomic<bool> creations_fail{false};

  // What the fake saw.
  std::atomic<int> lookups{0};
  std::atomic<int> lookups_at_gate{0};
  std::atomic<int> threads_created{0};
  std::atomic<int64_t> clock_offset_ms{0};
  std::mutex calls_lock;
  std::vector<std::string> calls;  // dotted text of each address looked up
};

extern fake_system_state fake_system;

// Holds lookups back at the gate, or lets them all go.
void hold_fake_lookups();
void release_fake_lookups();

// Moves the fake clock on, as if that much time had passed.
void advance_fake_clock(int64_t milliseconds);

// Lookups made so far of one address.
int fake_lookups_of(const std::string& dotted);

// The stack size asked for when the calling thread was made (0 for a
// thread the fake did not make).
size_t fake_thread_stack_size();

// The name the fake gives an address by default.
std::string fake_name_of(const std::string& dotted);

#endif  // REVNAME_FAKE_SYSTEM_H_
