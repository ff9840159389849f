// The few services of the operating system that revname needs, behind
// plain functions so that the front end and the lookup engine never see a
// POSIX or Windows type. posix.cpp and win32.cpp implement it; the unit
// tests link a fake in its place.
#ifndef REVNAME_OS_PLATFORM_H_
#define REVNAME_OS_PLATFORM_H_

#include <cstddef>
#include <cstdint>

// What platform_parse_ipv4 answers for text that is not an address
// (255.255.255.255 converts to the same value).
const uint32_t PLATFORM_ADDRESS_NONE = 0xFFFFFFFFu;

// Starts the socket layer once per process: 0 when started, nonzero when not.
int platform_socket_start();

// Stops the socket layer; call only after platform_socket_start answered 0.
void platform_socket_stop();

// Makes the standard output line-buffered on a terminal and buffered in
// 4096-byte blocks otherwise, and the error stream unbuffered.
void platform_setup_streams();

// Full path of the running program file, or argv0 when the system cannot
// tell; the answer stays valid until the process ends.
const char* platform_program_path(const char* argv0);

// Converts dotted IPv4 text (white space may follow it) to the address in
// network byte order, or PLATFORM_ADDRESS_NONE when it is not an address.
uint32_t platform_parse_ipv4(const char* text);

// Reverse lookup of the 4 address bytes, in network order, safe from many
// threads at once: a heap copy of the official host name (the caller
// frees it), or null when there is none.
char* platform_reverse_lookup(const unsigned char address[4]);

// A lock and a condition for programs whose waits block: null when none
// could be made. platform_condition_wait releases the lock while it waits
// (until woken, or for no reason: callers look again) and takes it back.
struct platform_lock;
struct platform_condition;
platform_lock* platform_lock_create();
void platform_lock_destroy(platform_lock* lock);  // one that nobody holds
void platform_lock_acquire(platform_lock* lock);
void platform_lock_release(platform_lock* lock);
platform_condition* platform_condition_create();
void platform_condition_destroy(platform_condition* condition);  // one that nobody waits on
void platform_condition_wait(platform_condition* condition, platform_lock* lock);
void platform_condition_wake_all(platform_condition* condition);
// As platform_condition_wait, but for at most milliseconds: 0 when woken (or
// for no reason), 1 when the time ran out.
int platform_condition_wait_ms(platform_condition* condition, platform_lock* lock,
                               int64_t milliseconds);

// Holds a lock from its making to its end; release() and acquire() let it
// go and take it back within that time.
class platform_lock_guard {
 public:
  explicit platform_lock_guard(platform_lock* lock) : lock_(lock) {
    platform_lock_acquire(lock_);
  }
  ~platform_lock_guard() {
    if (held_)
      platform_lock_release(lock_);
  }
  platform_lock_guard(const platform_lock_guard&) = delete;
  platform_lock_guard& operator=(const platform_lock_guard&) = delete;
  void release() {
    platform_lock_release(lock_);
    held_ = false;
  }
  void acquire() {
    platform_lock_acquire(lock_);
    held_ = true;
  }

 private:
  platform_lock* lock_;
  bool held_ = true;
};

// Whether the standard output (1) or the error stream (2) is a terminal:
// 1 when it is, 0 when not.
int platform_is_terminal(int stream);

// Milliseconds of a monotonic clock; only differences have a meaning.
int64_t platform_clock_ms();

// Byte input for filters: the standard input (path null or "-") or a file,
// read with no translation of line ends. Open answers a handle (>= 0) or
// -1 with the system's reason in platform_error_text; read answers the
// bytes read (blocking until some are there), 0 at the end, -1 on error.
int platform_open_input(const char* path);
long platform_read_input(int handle, void* buffer, size_t size);
void platform_close_input(int handle);
const char* platform_error_text();

// What platform_read_input answers once a stop was asked for.
const long PLATFORM_READ_STOPPED = -2;

// For filters that end cleanly when told to: from now on SIGINT, SIGTERM
// and SIGHUP (Ctrl-C, Ctrl-Break and the console's closing on Windows)
// ask the process to stop, and SIGPIPE is ignored, so that a closed
// output is seen as a failed write. After a first request
// platform_read_input answers PLATFORM_READ_STOPPED, even when it was
// waiting (as it does once the output's reader has gone, where that can
// be told); a second signal ends the process at once, with 128 and the
// signal's number as its status. 0 when in place, -1 when not.
int platform_catch_stop_signals();

// The signal that asked the process to stop (1 HUP, 2 INT, 15 TERM), or 0.
int platform_stop_signal();

// Asks the process to stop as a signal would, but for no signal (a failed
// output): safe from any thread.
void platform_stop_reading();

// Whether a stop was asked (a signal, or platform_stop_reading): safe from
// any thread, for waits that a signal handler cannot wake.
bool platform_stop_asked();

// Whether the counts of the run so far were asked for since the last look
// (SIGUSR1 on POSIX, caught by platform_catch_stop_signals; Windows has no
// such signal: never).
bool platform_stats_asked();

// Whether the standard output is a pipe or socket whose reader has gone,
// so that a write could only fail; false where the system cannot tell
// without a write (Windows).
bool platform_output_closed();

// Makes the standard output binary (no translation of line ends) and
// buffered in blocks, for filters that write bytes as they read them.
void platform_setup_binary_output();

// A thread body; its one argument is the pointer given at the start.
typedef void (*platform_thread_body)(void* argument);

// Starts a detached thread running body(argument) with at least
// stack_size bytes of stack: nonzero when started, 0 when not.
int platform_start_thread(platform_thread_body body, void* argument, size_t stack_size);

// Ends the calling thread, which must be one platform_start_thread made;
// does not return.
[[noreturn]] void platform_exit_thread();

// Gives up the rest of the time slice; returns at once when nothing else
// is ready to run.
void platform_yield();

#endif  // REVNAME_OS_PLATFORM_H_
