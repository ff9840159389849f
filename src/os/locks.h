// Locks, conditions and semaphores of the operating system, for threads
// of both programs. locks_posix.cpp and locks_win32.cpp implement them.
#ifndef REVNAME_OS_LOCKS_H_
#define REVNAME_OS_LOCKS_H_

#include <cstdint>

// A mutual-exclusion lock and a condition that threads wait on under it.
struct os_lock;
struct os_condition;

// A new unlocked lock, or null when none could be made.
os_lock* os_lock_create();

// Releases a lock that nobody holds.
void os_lock_destroy(os_lock* lock);

// Takes the lock, blocking until it is free.
void os_lock_acquire(os_lock* lock);

// Gives back a lock the calling thread holds.
void os_lock_release(os_lock* lock);

// Holds a lock from its making to its end; release() and acquire() let it
// go and take it back within that time.
class os_lock_guard {
 public:
  explicit os_lock_guard(os_lock* lock) : lock_(lock) {
    os_lock_acquire(lock_);
  }
  ~os_lock_guard() {
    if (held_)
      os_lock_release(lock_);
  }
  os_lock_guard(const os_lock_guard&) = delete;
  os_lock_guard& operator=(const os_lock_guard&) = delete;
  void release() {
    os_lock_release(lock_);
    held_ = false;
  }
  void acquire() {
    os_lock_acquire(lock_);
    held_ = true;
  }

 private:
  os_lock* lock_;
  bool held_ = true;
};

// How a wait ended.
enum class os_wait {
  woken,            // woken (a condition's waiter also for no reason: look again)
  deadline_passed,  // os_clock_ms passed the deadline first
};

// A new condition, or null when none could be made.
os_condition* os_condition_create();

// Releases a condition that nobody waits on.
void os_condition_destroy(os_condition* condition);

// With lock held: releases it, blocks until woken or until os_clock_ms
// passes deadline_ms (negative: no deadline), takes it back.
os_wait os_condition_wait(os_condition* condition, os_lock* lock, int64_t deadline_ms);

// Wakes every thread waiting on the condition; call with its lock held.
void os_condition_wake_all(os_condition* condition);

// A count of wake-ups: a post adds one, a wait takes one. It needs no lock,
// so a thread it wakes runs at once instead of first waiting for the
// waker's lock, as a thread woken from a condition does.
struct os_semaphore;

// A new semaphore with no wake-up, or null when none could be made.
os_semaphore* os_semaphore_create();

// Releases a semaphore that nobody waits on.
void os_semaphore_destroy(os_semaphore* semaphore);

// Takes one wake-up, blocking until there is one (woken) or until
// os_clock_ms passes deadline_ms (negative: no deadline).
os_wait os_semaphore_wait(os_semaphore* semaphore, int64_t deadline_ms);

// Adds one wake-up, waking a thread that waits for one.
void os_semaphore_post(os_semaphore* semaphore);

#endif  // REVNAME_OS_LOCKS_H_
