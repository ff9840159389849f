// The engine's wait on Windows: WSAPoll over the watched sockets and a
// loopback datagram socket connected to itself, which wake sends a byte
// to (Windows has no pipe that WSAPoll can watch).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>

#include "os/poller.h"

struct socket_poller::state {
  bool started = false;  // Winsock 2, for WSAPoll and c-ares
  SOCKET wake_socket = INVALID_SOCKET;
  std::vector<WSAPOLLFD> polled;  // kept, with its room, from wait to wait
};

socket_poller::socket_poller() : state_(new state) {}

socket_poller::~socket_poller() {
  if (state_->wake_socket != INVALID_SOCKET)
    closesocket(state_->wake_socket);
  if (state_->started)
    WSACleanup();
}

int socket_poller::open() {
  WSADATA description;
  state_->started = WSAStartup(MAKEWORD(2, 2), &description) == 0;
  SOCKET wake = state_->started ? socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) : INVALID_SOCKET;
  state_->wake_socket = wake;
  sockaddr_in self = {};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long non_blocking = 1;
  if (wake == INVALID_SOCKET || bind(wake, reinterpret_cast<sockaddr*>(&self), length) != 0 ||
      getsockname(wake, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(wake, reinterpret_cast<sockaddr*>(&self), length) != 0 ||
      ioctlsocket(wake, FIONBIO, &non_blocking) != 0) {
    fprintf(stderr, "revname-log: no loopback socket to wake the lookups with (error %d)\n",
            WSAGetLastError());
    return -1;
  }
  return 0;
}

void socket_poller::wake() {
  char one = 1;
  send(state_->wake_socket, &one, 1, 0);  // full: a wake-up is there already
}

void socket_poller::wait(const std::vector<watched_socket>& watched, int timeout_ms,
                         std::vector<watched_socket>* ready) {
  std::vector<WSAPOLLFD>& polled = state_->polled;
  polled.resize(watched.size() + 1);
  polled[0] = {state_->wake_socket, POLLRDNORM, 0};
  for (size_t i = 0; i < watched.size(); ++i) {
    short events = static_cast<short>((watched[i].read ? POLLRDNORM : 0) |
                                      (watched[i].write ? POLLWRNORM : 0));
    polled[i + 1] = {static_cast<SOCKET>(watched[i].fd), events, 0};
  }
  ready->clear();
  int count =
      WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (count <= 0)
    return;
  if (polled[0].revents) {
    char drained[64];
    while (recv(state_->wake_socket, drained, sizeof drained, 0) > 0) {
    }
  }
  for (size_t i = 1; i < polled.size(); ++i) {
    short got = polled[i].revents;
    if (got)
      ready->push_back({watched[i - 1].fd, (got & (POLLRDNORM | POLLERR | POLLHUP)) != 0,
                        (got & POLLWRNORM) != 0});
  }
}
