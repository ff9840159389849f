// Answers kept across runs in a file: the name of an address (as a run
// printed it, checked forward or not) or a definite "no name", each with
// the time it was learned, so that the next run asks the name server only
// for what the file does not hold or holds past its age. A temporary
// failure is never kept. The file is an SQLite database that several
// processes may use at once; a file that is not a cache of this program
// is never written to. Used from one thread.
#ifndef REVNAME_LOG_CACHE_CACHE_FILE_H_
#define REVNAME_LOG_CACHE_CACHE_FILE_H_

#include <cstddef>
#include <cstdint>

// The version of the file's layout, kept in the file (PRAGMA user_version).
const int CACHE_FILE_VERSION = 1;

// How long a definite "no name" is kept, whatever the age of names.
const int64_t CACHE_FILE_NONE_KEPT_S = 24 * 3600;

struct cache_file;

// Whether this build keeps answers in files (it has SQLite).
bool cache_file_available();

// Opens the cache at path, or makes it when there is no file of that
// name, for names kept name_kept_s seconds. Null when there is no cache to use: the file is
// not a cache of this program, is damaged, or cannot be made or read (a
// warning naming the file is on the error stream, and the file is left as
// it was).
cache_file* cache_file_open(const char* path, int64_t name_kept_s);

// Opens one more connection to the cache that `first` has open, for
// another thread of this process; null when it cannot be used (warned).
// The header is not read again: closing a descriptor of the file's own
// would end the locks SQLite holds on it for every connection of the
// process, and another process could then take the write-ahead log away.
cache_file* cache_file_open_another(const cache_file* first);

// What the file holds of an address (length 4 or 16) for a checked or an
// unchecked run at now_s (seconds since 1970): whether an answer stands,
// with *name set to its text (null: no name; valid until the next call)
// and *left_s to the seconds it stands still.
bool cache_file_find(cache_file* file, int64_t now_s, const unsigned char* address, int length,
                     bool checked, const char** name, int64_t* left_s);

// Queues an answer learned at now_s (name null: a definite "no name"),
// clock_ms on the caller's monotonic clock, to be written with others in
// one transaction.
void cache_file_keep(cache_file* file, int64_t now_s, int64_t clock_ms,
                     const unsigned char* address, int length, bool checked, const char* name);

// Milliseconds until queued answers are due to be written (0: now), or
// -1 when none is queued.
int64_t cache_file_due_ms(const cache_file* file, int64_t clock_ms);

// Ends the lookups' read transaction, and writes the queued answers when
// they are due at clock_ms (or whatever their age when `all` is set),
// waiting a moment at most for other processes that write; what could not
// be written stays queued. To be called before waiting for anything.
void cache_file_write(cache_file* file, int64_t clock_ms, bool all);

// Writes what is queued, lets go the answers past their age at now_s and
// closes the file; warns once when answers could not be kept.
void cache_file_close(cache_file* file, int64_t now_s);

#endif  // REVNAME_LOG_CACHE_CACHE_FILE_H_
