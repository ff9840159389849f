// The operating system's monotonic clock. clock_posix.cpp and
// clock_win32.cpp implement it.
#ifndef REVNAME_OS_CLOCK_H_
#define REVNAME_OS_CLOCK_H_

#include <cstdint>

// Milliseconds of a monotonic clock; only differences have a meaning.
int64_t os_clock_ms();

#endif  // REVNAME_OS_CLOCK_H_
