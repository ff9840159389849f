// The calls of the operating system that the portable parts over it (the
// thread pool, revname's answer cache, revname-log's system engine, cache
// file and keyed hash) need. system_posix.cpp and system_win32.cpp
// implement it over their own calls; the unit tests of the thread pool and
// the answer cache link a fake in its place.
#ifndef REVNAME_OS_SYSTEM_H_
#define REVNAME_OS_SYSTEM_H_

#include <cstddef>
#include <cstdint>

// A mutual-exclusion lock and a condition that threads wait on under it.
struct system_lock;
struct system_condition;

// A new unlocked lock, or null when none could be made.
system_lock* system_lock_create();

// Releases a lock that nobody holds.
void system_lock_destroy(system_lock* lock);

// Takes the lock, blocking until it is free.
void system_lock_acquire(system_lock* lock);

// Gives back a lock the calling thread holds.
void system_lock_release(system_lock* lock);

// Holds a lock from its making to its end; release() and acquire() let it
// go and take it back within that time.
class system_lock_guard {
 public:
  explicit system_lock_guard(system_lock* lock) : lock_(lock) {
    system_lock_acquire(lock_);
  }
  ~system_lock_guard() {
    if (held_)
      system_lock_release(lock_);
  }
  system_lock_guard(const system_lock_guard&) = delete;
  system_lock_guard& operator=(const system_lock_guard&) = delete;
  void release() {
    system_lock_release(lock_);
    held_ = false;
  }
  void acquire() {
    system_lock_acquire(lock_);
    held_ = true;
  }

 private:
  system_lock* lock_;
  bool held_ = true;
};

// A new condition, or null when none could be made.
system_condition* system_condition_create();

// Releases a condition that nobody waits on.
void system_condition_destroy(system_condition* condition);

// With lock held: releases it, blocks until woken or until the clock of
// system_clock_ms passes deadline_ms (negative: no deadline), takes it back.
// 0 when woken (or for no reason: callers look again), 1 when the deadline passed.
int system_condition_wait(system_condition* condition, system_lock* lock, int64_t deadline_ms);

// Wakes every thread waiting on the condition; call with its lock held.
void system_condition_wake_all(system_condition* condition);

// A count of wake-ups: a post adds one, a wait takes one. It needs no lock,
// so a thread it wakes runs at once instead of first waiting for the
// waker's lock, as a thread woken from a condition does.
struct system_semaphore;

// A new event with no wake-up, or null when none could be made.
system_semaphore* system_semaphore_create();

// Releases an event that nobody waits on.
void system_semaphore_destroy(system_semaphore* event);

// Takes one wake-up, blocking until there is one or until the clock of
// system_clock_ms passes deadline_ms (negative: no deadline): 0 when one
// was taken, 1 when the deadline passed first.
int system_semaphore_wait(system_semaphore* event, int64_t deadline_ms);

// Adds one wake-up, waking a thread that waits for one.
void system_semaphore_post(system_semaphore* event);

// A monotonic clock in milliseconds; only differences have a meaning.
int64_t system_clock_ms();

// Fills `size` bytes from the system's source of randomness: whether it
// could.
bool system_random_bytes(void* bytes, size_t size);

// Writes into text (size bytes, at least 1) what the error number of the
// system's own file calls means (errno on POSIX, GetLastError on Windows:
// SQLite's sqlite3_system_errno gives one or the other).
void system_error_text(int error, char* text, size_t size);

// This process's number, for names of files of its own.
unsigned long system_process_id();

// Gives the finished file at `made` the name `path`, unless a file of that
// name exists: 0 when done (`made` is gone), 1 when path exists (`made`
// stays), -1 on another failure (errno says which).
int system_publish_file(const char* made, const char* path);

// Starts a detached thread running body(argument) with at least
// stack_size bytes of stack: nonzero when started, 0 when not.
int system_create_thread(void (*body)(void* argument), void* argument, size_t stack_size);

// How a reverse lookup of the system's resolver ended.
enum system_lookup_answer {
  SYSTEM_NAME = 0,       // a name was found
  SYSTEM_NO_NAME = 1,    // a definite answer that there is none (no such domain, no record)
  SYSTEM_TRY_AGAIN = 2,  // no answer for now (time-out, server failure, no server)
};

// Asks the system's resolver for the official name of the address bytes
// (length 4: IPv4, 16: IPv6, network order). Answers a system_lookup_answer;
// for SYSTEM_NAME *name is a heap copy of the name (the caller frees it).
int system_reverse_lookup(const unsigned char* address, int length, char** name);

// Asks the system's resolver for the addresses of a name, of length 4
// (IPv4) or 16 (IPv6). Answers a system_lookup_answer; for SYSTEM_NAME
// *addresses is a heap array of *count addresses (the caller frees it).
int system_forward_lookup(const char* name, int length, unsigned char** addresses, int* count);

// The time-out of one try and the attempts that the system's resolver
// configuration sets (resolv.conf's timeout: and attempts: on POSIX), for
// resolvers of our own that follow it.
void system_resolver_timing(int* try_ms, int* attempts);

// Writes the path of the system's hosts file (/etc/hosts; on Windows the
// one under the system folder, drivers\etc\hosts) into path, of size bytes.
void system_hosts_path(char* path, size_t size);

// The receive buffer that a datagram socket asked for `asked` bytes gets,
// as the system counts it; 0 when the system does not say.
long system_receive_buffer_granted(long asked);

// The processors this process may run on (its affinity on Linux), at least 1.
int system_processor_count();

// Milliseconds after which a lookup still without an answer is given up
// as SYSTEM_TRY_AGAIN: what the resolver itself allows, and a little more.
int64_t system_lookup_deadline_ms();

// Sets an environment variable of the process, for the libraries it runs
// (the resolver's RES_OPTIONS): before any thread but the caller's runs.
void system_set_environment(const char* name, const char* value);

#endif  // REVNAME_OS_SYSTEM_H_
