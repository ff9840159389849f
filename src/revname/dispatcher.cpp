// Resolves a list of records concurrently: one worker thread per record,
// at most MAX_WORKERS alive and MAX_LOOKUPS inside the resolver. Every
// wait is a yield loop; there are no locks.
#include "os/threads.h"
#include "revname/lookup.h"

std::atomic<int32_t> active_workers{0};
std::atomic<int32_t> active_lookups{0};

int32_t add_to_counter(std::atomic<int32_t>* counter, int32_t delta) {
  return counter->fetch_add(delta, std::memory_order_acq_rel) + delta;
}

void lookup_dispatcher(void* argument) {
  lookup_record* record = static_cast<lookup_record*>(argument);
  while (record) {
    while (active_workers.load(std::memory_order_acquire) >= MAX_WORKERS)
      os_yield();
    // Once a worker has the record, the waiting side may print and free
    // it at any moment, so the link is read first.
    lookup_record* next = record->next;
    if (os_start_thread(lookup_worker, record, WORKER_STACK_SIZE))
      add_to_counter(&active_workers, 1);
    else
      resolve_record(record);
    record = next;
  }
  os_exit_thread();
}

void lookup_worker(void* argument) {
  lookup_record* record = static_cast<lookup_record*>(argument);
  for (;;) {
    if (active_lookups.load(std::memory_order_acquire) >= MAX_LOOKUPS) {
      os_yield();
      continue;
    }
    // Another worker may have got in between the look and the addition;
    // then the slot is given back and the look made again at once.
    if (add_to_counter(&active_lookups, 1) <= MAX_LOOKUPS)
      break;
    add_to_counter(&active_lookups, -1);
  }
  resolve_record(record);
  add_to_counter(&active_lookups, -1);
  add_to_counter(&active_workers, -1);
  os_exit_thread();
}
