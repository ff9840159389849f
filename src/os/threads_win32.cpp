// Threads of the C runtime (so that it sets up each one's own state).

#include <process.h>
#include <windows.h>

#include <cstdlib>

#include "os/threads.h"

namespace {

struct thread_start {
  os_thread_body body;
  void* argument;
};

unsigned __stdcall run_thread(void* start_argument) {
  thread_start start = *static_cast<thread_start*>(start_argument);
  free(start_argument);
  start.body(start.argument);
  return 0;
}

}  // namespace

bool os_create_thread(os_thread_body body, void* argument, size_t stack_size) {
  thread_start* start = static_cast<thread_start*>(malloc(sizeof(thread_start)));
  if (!start)
    return false;
  start->body = body;
  start->argument = argument;
  // The size is what the thread commits at first; the stack reserved
  // for it is the program's default, so it grows as deep as it needs.
  uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_thread, start, 0, nullptr);
  if (thread == 0) {
    free(start);
    return false;
  }
  // Nobody joins a thread; closing the handle lets it go when it ends.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

void os_yield() {
  Sleep(0);
}

int os_processor_count() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwNumberOfProcessors > 0 ? static_cast<int>(system.dwNumberOfProcessors) : 1;
}
