// The system layer for the platform's unit tests, over the C++ standard
// library: see fake_system.h.
#include "fakes/fake_system.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "os/system.h"

fake_system_state fake_system;

struct system_lock {
  std::mutex mutex;
};

struct system_condition {
  std::condition_variable condition;
};

struct system_semaphore {
  std::mutex mutex;
  std::condition_variable posted;
  int count = 0;
};

namespace {

int64_t real_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string dotted_text(const unsigned char* address, int length) {
  std::string text;
  for (int i = 0; i < length; ++i)
    text += (i ? "." : "") + std::to_string(address[i]);
  return text;
}

}  // namespace

void hold_fake_lookups() {
  std::lock_guard<std::mutex> hold(fake_system.gate_lock);
  fake_system.held = true;
}

void release_fake_lookups() {
  std::lock_guard<std::mutex> hold(fake_system.gate_lock);
  fake_system.held = false;
  fake_system.gate.notify_all();
}

void advance_fake_clock(int64_t milliseconds) {
  fake_system.clock_offset_ms.fetch_add(milliseconds);
}

int fake_lookups_of(const std::string& dotted) {
  std::lock_guard<std::mutex> hold(fake_system.calls_lock);
  int count = 0;
  for (const auto& call : fake_system.calls)
    count += call == dotted;
  return count;
}

std::string fake_name_of(const std::string& dotted) {
  return "name-of-" + dotted;
}

system_lock* system_lock_create() {
  return new system_lock;
}

void system_lock_destroy(system_lock* lock) {
  delete lock;
}

void system_lock_acquire(system_lock* lock) {
  lock->mutex.lock();
}

void system_lock_release(system_lock* lock) {
  lock->mutex.unlock();
}

system_condition* system_condition_create() {
  return new system_condition;
}

void system_condition_destroy(system_condition* signal) {
  delete signal;
}

int system_condition_wait(system_condition* signal, system_lock* lock, int64_t deadline_ms) {
  std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
  int timed_out = 0;
  if (deadline_ms < 0) {
    signal->condition.wait(held);
  } else {
    // The deadline is on the fake clock; the wait is in real time.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(deadline_ms - system_clock_ms());
    timed_out = signal->condition.wait_until(held, until) == std::cv_status::timeout &&
                system_clock_ms() >= deadline_ms;
  }
  held.release();
  return timed_out;
}

void system_condition_wake_all(system_condition* signal) {
  signal->condition.notify_all();
}

system_semaphore* system_semaphore_create() {
  return new system_semaphore;
}

void system_semaphore_destroy(system_semaphore* event) {
  delete event;
}

int system_semaphore_wait(system_semaphore* event, int64_t deadline_ms) {
  std::unique_lock<std::mutex> held(event->mutex);
  while (event->count == 0) {
    if (deadline_ms < 0) {
      event->posted.wait(held);
      continue;
    }
    // The deadline is on the fake clock; the wait is in real time.
    if (system_clock_ms() >= deadline_ms)
      return 1;
    event->posted.wait_until(held, std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(deadline_ms - system_clock_ms()));
  }
  --event->count;
  return 0;
}

void system_semaphore_post(system_semaphore* event) {
  std::lock_guard<std::mutex> held(event->mutex);
  ++event->count;
  event->posted.notify_one();
}

int64_t system_clock_ms() {
  return real_clock_ms() + fake_system.clock_offset_ms.load();
}

bool system_random_bytes(void* bytes, size_t size) {
  std::random_device source;
  unsigned char* out = static_cast<unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<unsigned char>(source());
  return true;
}

unsigned long system_process_id() {
  return 1;
}

namespace {
thread_local size_t made_with_stack = 0;
}  // namespace

size_t fake_thread_stack_size() {
  return made_with_stack;
}

int system_create_thread(void (*body)(void* argument), void* argument, size_t stack_size) {
  if (fake_system.creations_fail.load())
    return 0;
  fake_system.threads_created.fetch_add(1);
  std::thread([=] {
    made_with_stack = stack_size;
    body(argument);
  }).detach();
  return 1;
}

int system_reverse_lookup(const unsigned char* address, int length, char** name) {
  std::string dotted = dotted_text(address, length);
  fake_system.lookups.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(fake_system.calls_lock);
    fake_system.calls.push_back(dotted);
  }
  {
    std::unique_lock<std::mutex> hold(fake_system.gate_lock);
    fake_system.lookups_at_gate.fetch_add(1);
    fake_system.gate.wait(hold, [] { return !fake_system.held; });
    fake_system.lookups_at_gate.fetch_sub(1);
  }
  *name = nullptr;
  auto answer_for = fake_system.answer_for.load();
  if (answer_for)
    return answer_for(dotted, name);
  *name = strdup(fake_name_of(dotted).c_str());
  return SYSTEM_NAME;
}

int64_t system_lookup_deadline_ms() {
  return fake_system.deadline_ms.load();
}
