// Thread starts and ends over a pool of threads that are reused: a start
// hands the body to an idle thread when there is one and makes a thread
// only when there is none, and a thread's end takes it back to the pool.
// A file of many lines starts one worker per line, and making and
// releasing a thread costs far more than the lookup it does.
#include <atomic>
#include <cstdlib>
#include <new>

#include "os/locks.h"
#include "os/threads.h"

namespace {

// Idle threads are kept in several lists, each with its own lock, so that
// hundreds of threads starting and ending at once rarely meet on one.
const unsigned LIST_COUNT = 16;

struct idle_list;

struct pooled_thread {
  os_semaphore* wake;
  idle_list* home;  // the list it goes back to when idle
  // The work to run: set by the start before it wakes the thread.
  os_thread_body body;
  void* argument;
  size_t stack_size;  // at least what the thread was made with
  pooled_thread* next_idle;
};

struct idle_list {
  os_lock* lock;
  pooled_thread* top;      // the thread that went idle last (its stack is warm)
  std::atomic<int> count;  // of idle threads, read without the lock to skip empty lists
};

// The lists, made on first use; null when their locks could not be made.
idle_list* idle_lists() {
  static idle_list* lists = [] {
    idle_list* made = new (std::nothrow) idle_list[LIST_COUNT]();
    if (!made)
      return made;
    for (unsigned i = 0; i < LIST_COUNT; ++i) {
      made[i].lock = os_lock_create();
      if (!made[i].lock)
        return static_cast<idle_list*>(nullptr);  // left to the end of the process
    }
    return made;
  }();
  return lists;
}

// Spreads starts over the lists.
std::atomic<unsigned> next_list{0};

thread_local pooled_thread* current_thread = nullptr;

void pool_loop(void* argument) {
  current_thread = static_cast<pooled_thread*>(argument);
  idle_list* home = current_thread->home;
  for (;;) {
    // A body ends with os_exit_thread and returns: the thread is then
    // the pool's again.
    current_thread->body(current_thread->argument);
    {
      os_lock_guard held(home->lock);
      current_thread->next_idle = home->top;
      home->top = current_thread;
      home->count.fetch_add(1, std::memory_order_relaxed);
    }
    // The start that takes this thread off the list sets its body and
    // then wakes it, once.
    os_semaphore_wait(current_thread->wake, -1);
  }
}

// Hands the body to an idle thread of the list: whether one took it.
bool hand_to_idle(idle_list* list, os_thread_body body, void* argument, size_t size) {
  if (list->count.load(std::memory_order_relaxed) == 0)
    return false;
  os_lock_guard held(list->lock);
  pooled_thread* idle = list->top;
  bool handed = idle && idle->stack_size >= size;
  if (handed) {
    list->top = idle->next_idle;
    list->count.fetch_sub(1, std::memory_order_relaxed);
  }
  held.release();
  if (handed) {
    // Off the list, the thread is this start's alone.
    idle->body = body;
    idle->argument = argument;
    os_semaphore_post(idle->wake);
  }
  return handed;
}

}  // namespace

bool os_start_thread(os_thread_body body, void* argument, size_t stack_size) {
  idle_list* lists = idle_lists();
  if (!lists)
    return false;
  size_t page = 4096;
  size_t size = (stack_size + page - 1) / page * page;
  unsigned first = next_list.fetch_add(1, std::memory_order_relaxed);
  for (unsigned i = 0; i < LIST_COUNT; ++i) {
    if (hand_to_idle(&lists[(first + i) % LIST_COUNT], body, argument, size))
      return true;
  }

  pooled_thread* thread = static_cast<pooled_thread*>(calloc(1, sizeof(pooled_thread)));
  if (!thread)
    return false;
  thread->wake = os_semaphore_create();
  thread->home = &lists[first % LIST_COUNT];
  thread->body = body;
  thread->argument = argument;
  thread->stack_size = size;
  if (!thread->wake || !os_create_thread(pool_loop, thread, size)) {
    if (thread->wake)
      os_semaphore_destroy(thread->wake);
    free(thread);
    return false;
  }
  return true;
}

void os_exit_thread() {
  // Only threads of the pool run bodies; the return that follows takes
  // the thread back to the pool loop.
  if (!current_thread)
    abort();
}
