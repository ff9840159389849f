// The monotonic clock of Windows.

#include <windows.h>

#include "os/clock.h"

int64_t os_clock_ms() {
  return static_cast<int64_t>(GetTickCount64());
}
