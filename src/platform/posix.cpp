// The platform layer over POSIX and glibc.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// Threads get at least this much stack, whatever the engine asks for.
// glibc's resolver alone peaks near 16 KiB under a DNS lookup, and other
// name-service modules a system may load need more; 256 KiB costs only
// address space, as untouched pages are never backed by memory.
const size_t SAFE_THREAD_STACK_SIZE = 256 * 1024;

// gethostbyaddr_r keeps the host entry's texts in a caller's buffer;
// when it is too small the call answers ERANGE and is made again with a
// larger one, up to a bound that no sane host entry reaches.
const size_t FIRST_HOST_BUFFER_SIZE = 1024;
const size_t LAST_HOST_BUFFER_SIZE = 1024 * 1024;

struct thread_start {
  platform_thread_body body;
  void* argument;
};

void* run_thread(void* start_argument) {
  thread_start start = *static_cast<thread_start*>(start_argument);
  free(start_argument);
  start.body(start.argument);
  return nullptr;
}

char program_path[PATH_MAX + 1];

}  // namespace

int platform_socket_start() {
  return 0;
}

void platform_socket_stop() {}

void platform_setup_streams() {
  if (isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOLBF, 4096);
  else
    setvbuf(stdout, nullptr, _IOFBF, 4096);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

const char* platform_program_path(const char* argv0) {
  ssize_t length = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
  if (length > 0) {
    program_path[length] = '\0';
    return program_path;
  }
  return argv0 ? argv0 : "revname";
}

uint32_t platform_parse_ipv4(const char* text) {
  // glibc's inet_addr stops at white space after the address, as the
  // line end of a file record needs.
  return inet_addr(text);
}

char* platform_reverse_lookup(const unsigned char address[4]) {
  size_t size = FIRST_HOST_BUFFER_SIZE;
  char* buffer = static_cast<char*>(malloc(size));
  char* name = nullptr;
  while (buffer) {
    hostent entry;
    hostent* found = nullptr;
    int lookup_errno = 0;
    int failed = gethostbyaddr_r(address, 4, AF_INET, &entry, buffer, size, &found, &lookup_errno);
    if (failed == ERANGE && size < LAST_HOST_BUFFER_SIZE) {
      size *= 2;
      char* larger = static_cast<char*>(realloc(buffer, size));
      if (!larger)
        break;
      buffer = larger;
      continue;
    }
    if (failed == 0 && found && found->h_name)
      name = strdup(found->h_name);
    break;
  }
  free(buffer);
  return name;
}

int platform_start_thread(platform_thread_body body, void* argument, size_t stack_size) {
  thread_start* start = static_cast<thread_start*>(malloc(sizeof(thread_start)));
  if (!start)
    return 0;
  start->body = body;
  start->argument = argument;

  size_t page = 4096;
  size_t size = (stack_size + page - 1) / page * page;
  if (size < SAFE_THREAD_STACK_SIZE)
    size = SAFE_THREAD_STACK_SIZE;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
    size = PTHREAD_STACK_MIN;

  pthread_attr_t attributes;
  pthread_t thread;
  int failed = pthread_attr_init(&attributes);
  if (!failed) {
    // Detached: an unjoined thread would keep its stack until the end
    // of the process, and a large file starts one per line.
    failed = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) ||
             pthread_attr_setstacksize(&attributes, size) ||
             pthread_create(&thread, &attributes, run_thread, start);
    pthread_attr_destroy(&attributes);
  }
  if (failed) {
    free(start);
    return 0;
  }
  return 1;
}

void platform_exit_thread() {
  pthread_exit(nullptr);
}

void platform_yield() {
  sched_yield();
}
