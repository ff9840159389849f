// The process itself and the randomness of Linux.

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "os/process.h"

namespace {

// Static storage, so that the pointer os_program_path returns outlives the call.
char program_path[PATH_MAX + 1];

}  // namespace

const char* os_program_path(const char* argv0) {
  // readlink writes no terminator, so one byte is held back for the one set below.
  ssize_t length = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
  if (length > 0) {
    program_path[length] = '\0';
    return program_path;
  }
  return argv0 ? argv0 : "revname";
}

bool os_random_bytes(void* bytes, size_t size) {
  unsigned char* at = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    // A signal can cut a large request short, so each round asks only for the bytes still
    // unfilled.
    ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

unsigned long os_process_id() {
  return static_cast<unsigned long>(getpid());
}

void os_set_environment(const char* name, const char* value) {
  // The 1 replaces a value already in the environment.
  setenv(name, value, 1);
}
