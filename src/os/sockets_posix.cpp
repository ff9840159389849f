// The system's sockets for the c-ares engine. UDP answers are read in
// batches, one system call for many (recvmmsg), where c-ares makes one
// call for each. Queries go one a call: sent in batches, thousands of them
// would reach the name server faster than it can take them, and those
// past its socket's buffer would be lost.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "os/sockets.h"

namespace {

const int BATCH_SIZE = 64;
const size_t LARGEST_DATAGRAM = 4096;

// The datagrams of one recvmmsg, handed out one a call.
struct receive_batch {
  int fd = -1;
  int count = 0, next = 0;
  unsigned char bytes[BATCH_SIZE][LARGEST_DATAGRAM];
  size_t lengths[BATCH_SIZE];
  sockaddr_storage from[BATCH_SIZE];
  socklen_t from_lengths[BATCH_SIZE];
};

class system_sockets : public socket_layer {
 public:
  explicit system_sockets(std::unique_ptr<receive_batch> batch) : receives_(std::move(batch)) {}

  void use_receive_buffer(int bytes) override {
    receive_buffer_ = bytes;
  }

  int open(int domain, int type, int protocol) override {
    int fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd >= 0 && type == SOCK_DGRAM) {
      if (receive_buffer_ > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
      datagram_sockets_.push_back(fd);
    }
    return fd;
  }

  int close(int fd) override {
    if (receives_->fd == fd)
      receives_->fd = -1;
    auto known = std::find(datagram_sockets_.begin(), datagram_sockets_.end(), fd);
    if (known != datagram_sockets_.end()) {
      *known = datagram_sockets_.back();
      datagram_sockets_.pop_back();
    }
    return ::close(fd);
  }

  int connect(int fd, const sockaddr* address, socklen_t length) override {
    return ::connect(fd, address, length);
  }

  ssize_t receive_from(int fd, void* buffer, size_t size, int flags, sockaddr* from,
                       socklen_t* from_length) override {
    if (std::find(datagram_sockets_.begin(), datagram_sockets_.end(), fd) ==
        datagram_sockets_.end())
      return recvfrom(fd, buffer, size, flags, from, from_length);
    receive_batch& batch = *receives_;
    if (batch.fd != fd || batch.next == batch.count) {
      mmsghdr messages[BATCH_SIZE];
      iovec pieces[BATCH_SIZE];
      for (int i = 0; i < BATCH_SIZE; ++i) {
        pieces[i] = {batch.bytes[i], LARGEST_DATAGRAM};
        memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &batch.from[i];
        messages[i].msg_hdr.msg_namelen = sizeof batch.from[i];
      }
      int got = recvmmsg(fd, messages, BATCH_SIZE, MSG_DONTWAIT, nullptr);
      if (got <= 0)
        return got;  // -1 with errno EAGAIN when nothing is there
      batch.fd = fd;
      batch.count = got;
      batch.next = 0;
      for (int i = 0; i < got; ++i) {
        batch.lengths[i] = messages[i].msg_len;
        batch.from_lengths[i] = messages[i].msg_hdr.msg_namelen;
      }
    }
    int at = batch.next++;
    size_t length = std::min(size, batch.lengths[at]);
    memcpy(buffer, batch.bytes[at], length);
    if (from && from_length) {
      socklen_t copied = std::min(*from_length, batch.from_lengths[at]);
      memcpy(from, &batch.from[at], copied);
      *from_length = batch.from_lengths[at];
    }
    return static_cast<ssize_t>(length);
  }

  ssize_t send(int fd, const iovec* pieces, int count) override {
    return writev(fd, pieces, count);
  }

 private:
  std::unique_ptr<receive_batch> receives_;
  int receive_buffer_ = 0;
  std::vector<int> datagram_sockets_;
};

}  // namespace

std::unique_ptr<socket_layer> make_system_sockets() {
  std::unique_ptr<receive_batch> batch(new (std::nothrow) receive_batch);
  if (!batch)
    return nullptr;
  return std::unique_ptr<socket_layer>(new (std::nothrow) system_sockets(std::move(batch)));
}
