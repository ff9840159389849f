// revname's cached reverse lookup: each address asked of the system's
// resolver once a run, with a deadline on each lookup (answer_cache.cpp
// gives it; revname's unit tests give a fake of it).
#ifndef REVNAME_REVNAME_CACHE_ANSWER_CACHE_H_
#define REVNAME_REVNAME_CACHE_ANSWER_CACHE_H_

// Reverse lookup of the 4 address bytes through the answer cache, safe
// from many threads at once: a heap copy of the official host name (the
// caller frees it), or null when there is none.
char* cached_reverse_lookup(const unsigned char address[4]);

#endif  // REVNAME_REVNAME_CACHE_ANSWER_CACHE_H_
