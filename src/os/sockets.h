// The sockets a resolver of ours talks through, as c-ares's socket
// functions see them: the system's own (POSIX), or a test's fake that
// answers in-process. Every call comes from the engine's one thread.
#ifndef REVNAME_OS_SOCKETS_H_
#define REVNAME_OS_SOCKETS_H_

#ifdef _WIN32
#include <sys/types.h>
#include <winsock2.h>
#include <ws2tcpip.h>
struct iovec;  // (Windows has no layer of ours: c-ares's own sockets serve)
#else
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#endif

#include <cstddef>
#include <memory>

class socket_layer {
 public:
  virtual ~socket_layer() = default;

  // Datagram sockets opened from now on ask for this receive buffer.
  virtual void use_receive_buffer(int bytes) = 0;

  // A new non-blocking socket (a descriptor poll can watch), or -1 with errno set.
  virtual int open(int domain, int type, int protocol) = 0;

  // Closes a socket that open made: 0, or -1 with errno set.
  virtual int close(int fd) = 0;

  // Connects a socket to a name server: 0, or -1 with errno set.
  virtual int connect(int fd, const sockaddr* address, socklen_t length) = 0;

  // One datagram (or stream bytes) received: its length, or -1 with errno
  // set (EAGAIN when nothing is there).
  virtual ssize_t receive_from(int fd, void* buffer, size_t size, int flags, sockaddr* from,
                               socklen_t* from_length) = 0;

  // Sends the pieces as one datagram (or stream bytes): bytes sent, or -1
  // with errno set.
  virtual ssize_t send(int fd, const iovec* pieces, int count) = 0;
};

// The system's sockets, datagrams read many a system call; null where
// c-ares's own serve (Windows), or when there is no memory.
std::unique_ptr<socket_layer> make_system_sockets();

#endif  // REVNAME_OS_SOCKETS_H_
