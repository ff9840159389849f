// The few services of the operating system that revname needs, behind
// plain functions so that the front end and the lookup engine never see a
// POSIX or Windows type. posix.cpp and win32.cpp implement it; the unit
// tests link a fake in its place.
#ifndef REVNAME_PLATFORM_H_
#define REVNAME_PLATFORM_H_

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

#endif  // REVNAME_PLATFORM_H_
