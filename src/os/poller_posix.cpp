// The engine's wait on POSIX: poll over the watched sockets and the read
// end of a pipe that wake writes a byte to.
#include "os/poller.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

struct socket_poller::state {
  int pipe_ends[2] = {-1, -1};
  std::vector<pollfd> polled;  // kept, with its room, from wait to wait
};

socket_poller::socket_poller() : state_(new state) {}

socket_poller::~socket_poller() {
  for (int fd : state_->pipe_ends) {
    if (fd >= 0)
      close(fd);
  }
}

int socket_poller::open() {
  int* ends = state_->pipe_ends;
  if (pipe(ends) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 ||
      fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
    perror("revname-log: no pipe to wake the lookups with");
    return -1;
  }
  return 0;
}

void socket_poller::wake() {
  char one = 1;
  ssize_t ignored = write(state_->pipe_ends[1], &one, 1);  // full: a wake-up is there already
  (void)ignored;
}

void socket_poller::wait(const std::vector<watched_socket>& watched, int timeout_ms,
                         std::vector<watched_socket>* ready) {
  std::vector<pollfd>& polled = state_->polled;
  polled.resize(watched.size() + 1);
  polled[0] = {state_->pipe_ends[0], POLLIN, 0};
  for (size_t i = 0; i < watched.size(); ++i) {
    short events =
        static_cast<short>((watched[i].read ? POLLIN : 0) | (watched[i].write ? POLLOUT : 0));
    polled[i + 1] = {static_cast<int>(watched[i].fd), events, 0};
  }
  ready->clear();
  int count = poll(polled.data(), polled.size(), timeout_ms);
  if (count <= 0)
    return;
  if (polled[0].revents) {
    char drained[64];
    while (read(state_->pipe_ends[0], drained, sizeof drained) > 0) {
    }
  }
  for (size_t i = 1; i < polled.size(); ++i) {
    short got = polled[i].revents;
    if (got)
      ready->push_back(
          {watched[i - 1].fd, (got & (POLLIN | POLLERR | POLLHUP)) != 0, (got & POLLOUT) != 0});
  }
}
