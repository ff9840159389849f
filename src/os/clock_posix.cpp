// The monotonic clock of POSIX.

#include <time.h>

#include "os/clock.h"

int64_t os_clock_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
