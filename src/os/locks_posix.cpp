// Locks, conditions and semaphores over pthreads and POSIX semaphores.

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstdlib>

#include "os/locks.h"

struct os_lock {
  pthread_mutex_t mutex;
};

struct os_condition {
  pthread_cond_t condition;
};

struct os_semaphore {
  sem_t count;
};

namespace {

// A time of os_clock_ms as a timespec of the monotonic clock.
timespec time_of_ms(int64_t ms) {
  timespec time;
  time.tv_sec = static_cast<time_t>(ms / 1000);
  time.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return time;
}

}  // namespace

os_lock* os_lock_create() {
  os_lock* lock = static_cast<os_lock*>(malloc(sizeof(os_lock)));
  if (!lock)
    return nullptr;
  // Locks are held for a few instructions by hundreds of threads, so a
  // waiter spins a little before it sleeps: a sleep and a wake-up cost
  // more than the wait.
  pthread_mutexattr_t attributes;
  int failed = pthread_mutexattr_init(&attributes);
  if (!failed) {
    failed = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP) ||
             pthread_mutex_init(&lock->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (failed) {
    free(lock);
    return nullptr;
  }
  return lock;
}

void os_lock_destroy(os_lock* lock) {
  pthread_mutex_destroy(&lock->mutex);
  free(lock);
}

void os_lock_acquire(os_lock* lock) {
  pthread_mutex_lock(&lock->mutex);
}

void os_lock_release(os_lock* lock) {
  pthread_mutex_unlock(&lock->mutex);
}

os_condition* os_condition_create() {
  os_condition* signal = static_cast<os_condition*>(malloc(sizeof(os_condition)));
  if (!signal)
    return nullptr;
  // Deadlines are on the monotonic clock, which setting the time of day
  // does not move.
  pthread_condattr_t attributes;
  int failed = pthread_condattr_init(&attributes);
  if (!failed) {
    failed = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) ||
             pthread_cond_init(&signal->condition, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (failed) {
    free(signal);
    return nullptr;
  }
  return signal;
}

void os_condition_destroy(os_condition* signal) {
  pthread_cond_destroy(&signal->condition);
  free(signal);
}

os_wait os_condition_wait(os_condition* signal, os_lock* lock, int64_t deadline_ms) {
  if (deadline_ms < 0) {
    pthread_cond_wait(&signal->condition, &lock->mutex);
    return os_wait::woken;
  }
  timespec until = time_of_ms(deadline_ms);
  bool passed = pthread_cond_timedwait(&signal->condition, &lock->mutex, &until) == ETIMEDOUT;
  return passed ? os_wait::deadline_passed : os_wait::woken;
}

void os_condition_wake_all(os_condition* signal) {
  pthread_cond_broadcast(&signal->condition);
}

os_semaphore* os_semaphore_create() {
  os_semaphore* event = static_cast<os_semaphore*>(malloc(sizeof(os_semaphore)));
  if (event && sem_init(&event->count, 0, 0) != 0) {
    free(event);
    return nullptr;
  }
  return event;
}

void os_semaphore_destroy(os_semaphore* event) {
  sem_destroy(&event->count);
  free(event);
}

os_wait os_semaphore_wait(os_semaphore* event, int64_t deadline_ms) {
  timespec until = time_of_ms(deadline_ms);
  for (;;) {
    // Deadlines are on the monotonic clock, which setting the time of day
    // does not move.
    int failed = deadline_ms < 0 ? sem_wait(&event->count)
                                 : sem_clockwait(&event->count, CLOCK_MONOTONIC, &until);
    if (!failed)
      return os_wait::woken;
    if (errno == ETIMEDOUT)
      return os_wait::deadline_passed;
    // EINTR: a signal handler ran; wait on.
  }
}

void os_semaphore_post(os_semaphore* event) {
  sem_post(&event->count);
}
