// Threads over pthreads.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "os/threads.h"

namespace {

// Threads get at least this much stack, whatever the engine asks for.
// glibc's resolver alone peaks near 16 KiB under a DNS lookup, and other
// name-service modules a system may load need more; 256 KiB costs only
// address space, as untouched pages are never backed by memory.
const size_t SAFE_THREAD_STACK_SIZE = 256 * 1024;

struct thread_start {
  os_thread_body body;
  void* argument;
};

void* run_thread(void* start_argument) {
  thread_start start = *static_cast<thread_start*>(start_argument);
  free(start_argument);
  // These threads are batch work to the scheduler: one that is woken (a
  // worker given its record, a lookup thread its address, a caller its
  // answer) no longer takes the processor from the thread that woke it,
  // which is about to wait itself or, for the dispatcher, has the next
  // worker to start. Without it, the dispatcher of a run of 100,000
  // addresses answered at once was put aside 8,000 times. Where the
  // system refuses, the thread runs as it is.
  sched_param no_priority = {};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &no_priority);
  start.body(start.argument);
  return nullptr;
}

}  // namespace

bool os_create_thread(os_thread_body body, void* argument, size_t stack_size) {
  thread_start* start = static_cast<thread_start*>(malloc(sizeof(thread_start)));
  if (!start)
    return false;
  start->body = body;
  start->argument = argument;

  size_t page = 4096;
  size_t size = (stack_size + page - 1) / page * page;
  if (size < SAFE_THREAD_STACK_SIZE)
    size = SAFE_THREAD_STACK_SIZE;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
    size = PTHREAD_STACK_MIN;

  pthread_attr_t attributes;
  pthread_t thread;
  int failed = pthread_attr_init(&attributes);
  if (!failed) {
    failed = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) ||
             pthread_attr_setstacksize(&attributes, size) ||
             pthread_create(&thread, &attributes, run_thread, start);
    pthread_attr_destroy(&attributes);
  }
  if (failed) {
    free(start);
    return false;
  }
  return true;
}

void os_yield() {
  sched_yield();
}

int os_processor_count() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return CPU_COUNT(&allowed);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}
