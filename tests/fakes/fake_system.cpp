// The system layer for the platform's unit tests, over the C++ standard
// library: see fake_system.h.
#include "fakes/fake_system.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "os/clock.h"
#include "os/locks.h"
#include "os/lookups.h"
#include "os/process.h"
#include "os/threads.h"

fake_system_state fake_system;

struct os_lock {
  std::mutex mutex;
};

struct os_condition {
  std::condition_variable condition;
};

// The count remembers posts made while nobody waits, so a later wait takes one at once.
struct os_semaphore {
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

// The flag changes under the lock that waiting lookups test it under, so none can miss the wake
// between its test and its sleep.
void release_fake_lookups() {
  std::lock_guard<std::mutex> hold(fake_system.gate_lock);
  fake_system.held = false;
  fake_system.gate.notify_all();
}

// Changes only what os_clock_ms reads. A wait already under way keeps its real-time limit and is
// not woken by this.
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

os_lock* os_lock_create() {
  return new os_lock;
}

void os_lock_destroy(os_lock* lock) {
  delete lock;
}

void os_lock_acquire(os_lock* lock) {
  lock->mutex.lock();
}

void os_lock_release(os_lock* lock) {
  lock->mutex.unlock();
}

os_condition* os_condition_create() {
  return new os_condition;
}

void os_condition_destroy(os_condition* signal) {
  delete signal;
}

// The caller must hold the lock, and holds it again on return. A negative deadline means no limit.
// A wake without a notification is also reported as woken, so callers have to test their own
// condition again.
os_wait os_condition_wait(os_condition* signal, os_lock* lock, int64_t deadline_ms) {
  // adopt_lock takes over the mutex the caller has already locked; locking it a second time here
  // would be undefined.
  std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
  bool timed_out = false;
  if (deadline_ms < 0) {
    signal->condition.wait(held);
  } else {
    // The deadline is on the fake clock; the wait is in real time.
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms - os_clock_ms());
    // With a deadline of 5000 and a fake clock at 4200, the wait is 800 real milliseconds. A
    // timeout counts as the deadline only if the fake clock agrees; otherwise the result is woken.
    timed_out = signal->condition.wait_until(held, until) == std::cv_status::timeout &&
                os_clock_ms() >= deadline_ms;
  }
  // Gives up ownership without unlocking, as the destructor would otherwise release the caller's
  // lock.
  held.release();
  return timed_out ? os_wait::deadline_passed : os_wait::woken;
}

void os_condition_wake_all(os_condition* signal) {
  signal->condition.notify_all();
}

os_semaphore* os_semaphore_create() {
  return new os_semaphore;
}

void os_semaphore_destroy(os_semaphore* event) {
  delete event;
}

// The count is tested before the deadline, so an available post is taken even when the deadline
// has passed. A negative deadline waits without limit.
os_wait os_semaphore_wait(os_semaphore* event, int64_t deadline_ms) {
  std::unique_lock<std::mutex> held(event->mutex);
  // The loop covers wakes without a post and posts that another waiter took first.
  while (event->count == 0) {
    if (deadline_ms < 0) {
      event->posted.wait(held);
      continue;
    }
    // The deadline is on the fake clock; the wait is in real time.
    if (os_clock_ms() >= deadline_ms)
      return os_wait::deadline_passed;
    event->posted.wait_until(held, std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(deadline_ms - os_clock_ms()));
  }
  --event->count;
  return os_wait::woken;
}

void os_semaphore_post(os_semaphore* event) {
  std::lock_guard<std::mutex> held(event->mutex);
  ++event->count;
  // One post adds one unit, which only one waiter can take, so waking one is enough.
  event->posted.notify_one();
}

// The real part keeps running, so fake time moves even when no test advances it.
int64_t os_clock_ms() {
  return real_clock_ms() + fake_system.clock_offset_ms.load();
}

bool os_random_bytes(void* bytes, size_t size) {
  std::random_device source;
  unsigned char* out = static_cast<unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<unsigned char>(source());
  return true;
}

unsigned long os_process_id() {
  return 1;
}

namespace {
thread_local size_t made_with_stack = 0;
}  // namespace

size_t fake_thread_stack_size() {
  return made_with_stack;
}

// Only threads really made are counted, as the failure test comes first. The size asked for is
// just recorded in the new thread, before its body runs, and does not set the real stack.
bool os_create_thread(os_thread_body body, void* argument, size_t stack_size) {
  if (fake_system.creations_fail.load())
    return false;
  fake_system.threads_created.fetch_add(1);
  // Captures by value, because this function may return before the thread reads them.
  std::thread([=] {
    made_with_stack = stack_size;
    body(argument);
  }).detach();
  return true;
}

// The lookup is counted and recorded before the gate, so a test can see it while it is held back.
// On os_lookup_answer::name, *name is a heap text.
os_lookup_answer os_reverse_lookup(const unsigned char* address, int length, char** name) {
  std::string dotted = dotted_text(address, length);
  fake_system.lookups.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(fake_system.calls_lock);
    fake_system.calls.push_back(dotted);
  }
  {
    std::unique_lock<std::mutex> hold(fake_system.gate_lock);
    fake_system.lookups_at_gate.fetch_add(1);
    // Waiting lets go of gate_lock, so several lookups can stand at the gate together and the test
    // can still take the lock to release them.
    fake_system.gate.wait(hold, [] { return !fake_system.held; });
    fake_system.lookups_at_gate.fetch_sub(1);
  }
  *name = nullptr;
  // Loaded once, so that the null test and the call use the same function even if a test changes
  // it meanwhile.
  auto answer_for = fake_system.answer_for.load();
  if (answer_for)
    return answer_for(dotted, name);
  *name = strdup(fake_name_of(dotted).c_str());
  return os_lookup_answer::name;
}

int64_t os_lookup_deadline_ms() {
  return fake_system.deadline_ms.load();
}
