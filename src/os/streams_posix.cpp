// The standard streams, a filter's input and the signals that stop it, on POSIX.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "os/streams.h"

void os_setup_streams() {
  if (isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOLBF, 4096);
  else
    setvbuf(stdout, nullptr, _IOFBF, 4096);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

int os_open_input(const char* path) {
  if (!path || strcmp(path, "-") == 0)
    return STDIN_FILENO;
  int handle;
  do {
    handle = open(path, O_RDONLY | O_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  return handle;
}

namespace {

// The process's stop requests: what the signal handler may touch, and the
// writer's thread too (lock-free atomics are safe in a handler).
std::atomic<int> stop_signal{0};

std::atomic<int> stop_asked{0};

int stop_pipe[2] = {-1, -1};  // written once a stop is asked, read by no one

void ask_stop() {
  stop_asked = 1;
  if (stop_pipe[1] >= 0) {
    char one = 1;
    ssize_t ignored = write(stop_pipe[1], &one, 1);
    (void)ignored;
  }
}

void on_stop_signal(int number) {
  if (stop_asked && stop_signal)
    _exit(128 + number);  // a second signal: at once
  stop_signal = number;
  ask_stop();
}

// SIGUSR1 asks for the counts of the run so far, as dd's does.
std::atomic<int> stats_asked{0};

void on_stats_signal(int) {
  stats_asked = 1;
}

}  // namespace

bool os_catch_stop_signals() {
  if (pipe(stop_pipe) != 0)
    return false;
  fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
  fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &action, nullptr) != 0)
    return false;
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(number, &action, nullptr) != 0)
      return false;
  }
  // (reads and waits go on after it)
  action.sa_handler = on_stats_signal;
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) != 0)
    return false;
  return true;
}

bool os_stats_can_be_asked() {
  return true;
}

bool os_stats_asked() {
  return stats_asked.exchange(0) != 0;
}

int os_stop_signal() {
  return stop_signal;
}

void os_stop_reading() {
  ask_stop();
}

bool os_stop_asked() {
  return stop_asked != 0;
}

namespace {

// A pipe or socket whose reader has gone reports an error to poll with no
// event asked for; a file or a terminal reports none.
bool output_reader_gone(short revents) {
  return (revents & (POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool os_output_closed() {
  pollfd output = {STDOUT_FILENO, 0, 0};
  return poll(&output, 1, 0) > 0 && output_reader_gone(output.revents);
}

long os_read_input(int handle, void* buffer, size_t size) {
  for (;;) {
    if (stop_asked)
      return OS_READ_STOPPED;
    if (stop_pipe[0] >= 0) {
      // Waits for the input, for a stop or for the output's reader to go
      // (tail -f | revname-log | head), whichever comes first.
      pollfd waits[3] = {{handle, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
      if (poll(waits, 3, -1) < 0 && errno != EINTR)
        return -1;
      if (stop_asked || waits[1].revents || output_reader_gone(waits[2].revents))
        return OS_READ_STOPPED;
      if (!waits[0].revents)
        continue;
    }
    ssize_t got = read(handle, buffer, size);
    if (got >= 0 || errno != EINTR)
      return static_cast<long>(got);
  }
}

void os_close_input(int handle) {
  if (handle != STDIN_FILENO)
    close(handle);
}

bool os_is_terminal(int stream) {
  return isatty(stream == 1 ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

const char* os_last_error_text() {
  return strerror(errno);
}

void os_setup_binary_output() {
  setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
  setvbuf(stderr, nullptr, _IONBF, 0);
}
