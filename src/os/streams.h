// The standard streams and the input of a filter, and the signals that
// stop it. streams_posix.cpp and streams_win32.cpp implement them.
#ifndef REVNAME_OS_STREAMS_H_
#define REVNAME_OS_STREAMS_H_

#include <cstddef>

// Makes the standard output line-buffered on a terminal and buffered in
// 4096-byte blocks otherwise, and the error stream unbuffered.
void os_setup_streams();

// Makes the standard output binary (no translation of line ends) and
// buffered in blocks, for filters that write bytes as they read them.
void os_setup_binary_output();

// Whether the standard output (1) or the error stream (2) is a terminal.
bool os_is_terminal(int stream);

// Byte input for filters: the standard input (path null or "-") or a file,
// read with no translation of line ends. Open answers a handle (>= 0) or
// -1 with the system's reason in os_last_error_text; read answers the
// bytes read (blocking until some are there), 0 at the end, -1 on error.
int os_open_input(const char* path);
long os_read_input(int handle, void* buffer, size_t size);
void os_close_input(int handle);

// What os_read_input answers once a stop was asked for.
const long OS_READ_STOPPED = -2;

// The reason of the last failed call of this layer's files (errno's text).
const char* os_last_error_text();

// For filters that end cleanly when told to: from now on SIGINT, SIGTERM
// and SIGHUP (Ctrl-C, Ctrl-Break and the console's closing on Windows)
// ask the process to stop, and SIGPIPE is ignored, so that a closed
// output is seen as a failed write. After a first request os_read_input
// answers OS_READ_STOPPED, even when it was waiting (as it does once the
// output's reader has gone, where that can be told); a second signal ends
// the process at once, with 128 and the signal's number as its status.
// Whether they are in place.
bool os_catch_stop_signals();

// The signal that asked the process to stop (1 HUP, 2 INT, 15 TERM), or 0.
int os_stop_signal();

// Asks the process to stop as a signal would, but for no signal (a failed
// output): safe from any thread.
void os_stop_reading();

// Whether a stop was asked (a signal, or os_stop_reading): safe from any
// thread, for waits that a signal handler cannot wake.
bool os_stop_asked();

// Whether the counts of the run so far were asked for since the last look
// (SIGUSR1 on POSIX, caught by os_catch_stop_signals; Windows has no such
// signal: never).
bool os_stats_asked();

// Whether the system has a signal that asks for the counts (POSIX's
// SIGUSR1), so that a filter need not look for one where none can come.
bool os_stats_can_be_asked();

// Whether the standard output is a pipe or socket whose reader has gone,
// so that a write could only fail; false where the system cannot tell
// without a write (Windows).
bool os_output_closed();

#endif  // REVNAME_OS_STREAMS_H_
