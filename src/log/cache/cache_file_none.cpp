// Builds without SQLite (the Windows build) keep no answers across runs.
#include "log/cache/cache_file.h"

// Stands in for the SQLite cache with stubs that hold no state: opening gives null, a lookup finds
// nothing, and keeping or writing does nothing.
bool cache_file_available() {
  return false;
}

cache_file* cache_file_open(const char*, int64_t) {
  return nullptr;
}

cache_file* cache_file_open_another(const cache_file*) {
  return nullptr;
}

// Leaves *name and *left_s unset, so they mean nothing after this false.
bool cache_file_find(cache_file*, int64_t, const unsigned char*, int, bool, const char**,
                     int64_t*) {
  return false;
}

void cache_file_keep(cache_file*, int64_t, int64_t, const unsigned char*, int, bool, const char*) {}

// Nothing is ever queued here, hence -1; a 0 would say that a write is due now.
int64_t cache_file_due_ms(const cache_file*, int64_t) {
  return -1;
}

void cache_file_write(cache_file*, int64_t, bool) {}

void cache_file_close(cache_file*, int64_t) {}
