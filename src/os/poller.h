// The wait of the c-ares engine: on the sockets c-ares watches, and on a
// wake-up that another thread may send. poller_posix.cpp (poll and a pipe)
// and poller_win32.cpp (WSAPoll and a loopback socket) implement it.
#ifndef REVNAME_OS_POLLER_H_
#define REVNAME_OS_POLLER_H_

#include <cstdint>
#include <memory>
#include <vector>

// A socket as the system knows it: a descriptor on POSIX, a SOCKET on Windows.
typedef std::intptr_t socket_handle;

// A socket c-ares wants to read or write, or both.
struct watched_socket {
  socket_handle fd;
  bool read, write;
};

class socket_poller {
 public:
  socket_poller();
  ~socket_poller();
  socket_poller(const socket_poller&) = delete;
  socket_poller& operator=(const socket_poller&) = delete;

  // Makes the wake-up: 0, or -1 with a message on the error stream.
  int open();

  // Ends a wait in progress or the next one; from any thread.
  void wake();

  // Waits up to timeout_ms (negative: no bound) until a watched socket is
  // ready or a wake-up comes, then fills ready with the sockets ready, as
  // (socket, readable, writable); a wake-up is used up.
  void wait(const std::vector<watched_socket>& watched, int timeout_ms,
            std::vector<watched_socket>* ready);

 private:
  struct state;  // the system's own
  std::unique_ptr<state> state_;
};

#endif  // REVNAME_OS_POLLER_H_
