// Threads: the system's own (threads_posix.cpp, threads_win32.cpp) and the
// pool over them that both programs start theirs from (thread_pool.cpp).
// As everywhere in src/os, a yes or no is a bool, true when what was asked
// was done; a result of several outcomes is an enum.
#ifndef REVNAME_OS_THREADS_H_
#define REVNAME_OS_THREADS_H_

#include <cstddef>

// A thread body; its one argument is the pointer given at the start.
typedef void (*os_thread_body)(void* argument);

// Starts a detached thread of the system running body(argument) with at
// least stack_size bytes of stack: whether it started.
bool os_create_thread(os_thread_body body, void* argument, size_t stack_size);

// Starts body(argument) on an idle thread of the pool, or on a new one
// with at least stack_size bytes of stack (rounded up to whole 4096-byte
// pages): whether it started.
bool os_start_thread(os_thread_body body, void* argument, size_t stack_size);

// Ends the calling thread's body, as its last step: once the body returns,
// the thread goes back to the pool to run the next start's.
void os_exit_thread();

// Gives up the rest of the time slice; returns at once when nothing else
// is ready to run.
void os_yield();

// The processors this process may run on (its affinity on Linux), at least 1.
int os_processor_count();

#endif  // REVNAME_OS_THREADS_H_
