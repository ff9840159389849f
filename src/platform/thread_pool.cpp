// Thread starts and ends over a pool of threads that are reused: a start
// hands the body to an idle thread when there is one and makes a thread
// only when there is none, and a thread's end takes it back to the pool.
// A file of many lines starts one worker per line, and making and
// releasing a thread costs far more than the lookup it does.
#include <csetjmp>
#include <cstdlib>

#include "platform.h"
#include "system.h"

namespace {

struct pooled_thread {
  system_signal* wake;
  // The work to run: set by the start, cleared when the thread is idle
  // again. Read and written under pool_lock.
  platform_thread_body body;
  void* argument;
  size_t stack_size;  // at least what the thread was made with
  pooled_thread* next_idle;
  // Where platform_exit_thread goes back to in the pool loop.
  std::jmp_buf exit_point;
};

system_lock* pool_lock() {
  static system_lock* lock = system_lock_create();
  return lock;
}

// Idle threads, the one that went idle last on top (its stack is the
// most likely to be still in the cache).
pooled_thread* idle_threads = nullptr;

thread_local pooled_thread* current_thread = nullptr;

void pool_loop(void* argument) {
  pooled_thread* self = static_cast<pooled_thread*>(argument);
  current_thread = self;
  system_lock* lock = pool_lock();
  for (;;) {
    // platform_exit_thread comes back here with longjmp, from inside a
    // body. That is sound because no thread body keeps an object with a
    // destructor on its stack (they are plain functions over records),
    // so unwinding their frames without returning skips nothing; keep it
    // so. Nothing here changes between setjmp and the jump back.
    if (setjmp(current_thread->exit_point) == 0)
      current_thread->body(current_thread->argument);
    system_lock_acquire(lock);
    current_thread->body = nullptr;
    current_thread->next_idle = idle_threads;
    idle_threads = current_thread;
    while (!current_thread->body)
      system_signal_wait(current_thread->wake, lock, -1);
    system_lock_release(lock);
  }
}

}  // namespace

int platform_start_thread(platform_thread_body body, void* argument, size_t stack_size) {
  system_lock* lock = pool_lock();
  if (!lock)
    return 0;
  size_t page = 4096;
  size_t size = (stack_size + page - 1) / page * page;

  system_lock_acquire(lock);
  pooled_thread* idle = idle_threads;
  if (idle && idle->stack_size >= size) {
    idle_threads = idle->next_idle;
    idle->body = body;
    idle->argument = argument;
    system_signal_wake_all(idle->wake);
    system_lock_release(lock);
    return 1;
  }
  system_lock_release(lock);

  pooled_thread* thread = static_cast<pooled_thread*>(calloc(1, sizeof(pooled_thread)));
  if (!thread)
    return 0;
  thread->wake = system_signal_create();
  thread->body = body;
  thread->argument = argument;
  thread->stack_size = size;
  if (!thread->wake || !system_create_thread(pool_loop, thread, size)) {
    if (thread->wake)
      system_signal_destroy(thread->wake);
    free(thread);
    return 0;
  }
  return 1;
}

void platform_exit_thread() {
  // Only threads of the pool run bodies, so there is always a way back.
  if (!current_thread)
    abort();
  std::longjmp(current_thread->exit_point, 1);
}
