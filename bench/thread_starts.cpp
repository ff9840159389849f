// Times what the dispatcher's thread starts alone cost: N threads started
// through the platform layer, at most 256 alive, each doing nothing but
// counting itself out, the way workers are started for a file's records.
//
//   thread_starts N
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "os/threads.h"
#include "revname/lookup.h"

namespace {

std::atomic<int32_t> alive{0};
std::atomic<int32_t> finished{0};

void empty_worker(void*) {
  finished.fetch_add(1);
  alive.fetch_sub(1);
  os_exit_thread();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 100000;
  auto started = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    while (alive.load() >= MAX_WORKERS)
      os_yield();
    if (os_start_thread(empty_worker, nullptr, WORKER_STACK_SIZE))
      alive.fetch_add(1);
    else
      ++failed;
  }
  while (finished.load() < count - failed)
    os_yield();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("%d thread starts in %.3f s (%.1f us each), %d failed\n", count, seconds,
         seconds / count * 1e6, failed);
  return 0;
}
