// The operating system's monotonic clock. clock_posix.cpp and
// clock_win32.cpp implement it.
#ifndef REVNAME_OS_CLOCK_H_
#define REVNAME_OS_CLOCK_H_

#include <cstdint>

// Milliseconds of a monotonic clock; only differences have a meaning.
int64_t os_clock_ms();

// A time before any that os_clock_ms gives, for "never" or "long ago";
// far enough from the type's least that differences to it do not overflow.
const int64_t OS_LONG_AGO_MS = INT64_MIN / 2;

#endif  // REVNAME_OS_CLOCK_H_
