// Locks, conditions and semaphores over slim reader/writer locks, condition
// variables and semaphores of Win32.

#include <windows.h>

#include <climits>
#include <cstdlib>

#include "os/clock.h"
#include "os/locks.h"

// Each create call returns a heap struct, or null on failure, which the matching destroy call
// frees. A condition wait needs the lock held by the caller; the system lets it go during the
// sleep and takes it back before returning. Deadlines are absolute times of os_clock_ms, negative
// for none, and both waits turn them into the milliseconds left, as Win32 waits take durations.
struct os_lock {
  SRWLOCK lock;
};

struct os_condition {
  CONDITION_VARIABLE condition;
};

struct os_semaphore {
  HANDLE semaphore;
};

os_lock* os_lock_create() {
  os_lock* lock = static_cast<os_lock*>(malloc(sizeof(os_lock)));
  if (lock)
    InitializeSRWLock(&lock->lock);
  return lock;
}

// A slim lock has no handle to close, so freeing its memory is enough; no thread may still hold it
// or wait for it.
void os_lock_destroy(os_lock* lock) {
  free(lock);
}

void os_lock_acquire(os_lock* lock) {
  AcquireSRWLockExclusive(&lock->lock);
}

void os_lock_release(os_lock* lock) {
  ReleaseSRWLockExclusive(&lock->lock);
}

os_condition* os_condition_create() {
  os_condition* signal = static_cast<os_condition*>(malloc(sizeof(os_condition)));
  if (signal)
    InitializeConditionVariable(&signal->condition);
  return signal;
}

void os_condition_destroy(os_condition* signal) {
  free(signal);
}

os_wait os_condition_wait(os_condition* signal, os_lock* lock, int64_t deadline_ms) {
  DWORD wait_ms = INFINITE;
  if (deadline_ms >= 0) {
    int64_t left = deadline_ms - os_clock_ms();
    if (left <= 0)
      return os_wait::deadline_passed;
    // A longer wait is capped just below INFINITE, which would mean no bound; a plain cast would
    // turn 4294967296 ms into 0.
    wait_ms = left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
  }
  if (SleepConditionVariableSRW(&signal->condition, &lock->lock, wait_ms, 0))
    return os_wait::woken;
  // A time-out that comes early, say at 999 for deadline 1000, counts as woken, so callers must
  // recheck their condition and wait again.
  bool passed = GetLastError() == ERROR_TIMEOUT && deadline_ms >= 0 && os_clock_ms() >= deadline_ms;
  return passed ? os_wait::deadline_passed : os_wait::woken;
}

void os_condition_wake_all(os_condition* signal) {
  WakeAllConditionVariable(&signal->condition);
}

os_semaphore* os_semaphore_create() {
  os_semaphore* event = static_cast<os_semaphore*>(malloc(sizeof(os_semaphore)));
  if (!event)
    return nullptr;
  // The count starts at zero, and a post made before the wait is kept for it.
  event->semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (!event->semaphore) {
    free(event);
    return nullptr;
  }
  return event;
}

void os_semaphore_destroy(os_semaphore* event) {
  CloseHandle(event->semaphore);
  free(event);
}

os_wait os_semaphore_wait(os_semaphore* event, int64_t deadline_ms) {
  for (;;) {
    DWORD wait_ms = INFINITE;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - os_clock_ms();
      // A passed deadline still polls once with 0 ms, so a count already posted wins over the
      // time-out.
      wait_ms = left <= 0 ? 0 : left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
    }
    DWORD waited = WaitForSingleObject(event->semaphore, wait_ms);
    if (waited == WAIT_OBJECT_0)
      return os_wait::woken;
    // The wait may end a little before the clock of os_clock_ms has
    // passed the deadline; only then is it over.
    if (waited == WAIT_TIMEOUT && os_clock_ms() >= deadline_ms)
      return os_wait::deadline_passed;
    if (waited != WAIT_TIMEOUT)
      Sleep(1);  // WAIT_FAILED: not seen in practice; do not spin on it
  }
}

void os_semaphore_post(os_semaphore* event) {
  ReleaseSemaphore(event->semaphore, 1, nullptr);
}
