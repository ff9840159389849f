// What a process knows of itself: its program file, its number, its
// environment, and the system's randomness. process_posix.cpp and
// process_win32.cpp implement it.
#ifndef REVNAME_OS_PROCESS_H_
#define REVNAME_OS_PROCESS_H_

#include <cstddef>

// Full path of the running program file, or argv0 when the system cannot
// tell; the answer stays valid until the process ends.
const char* os_program_path(const char* argv0);

// This process's number, for names of files of its own.
unsigned long os_process_id();

// Sets an environment variable of the process, for the libraries it runs
// (the resolver's RES_OPTIONS): before any thread but the caller's runs.
void os_set_environment(const char* name, const char* value);

// Fills `size` bytes from the system's source of randomness: whether it
// could.
bool os_random_bytes(void* bytes, size_t size);

#endif  // REVNAME_OS_PROCESS_H_
