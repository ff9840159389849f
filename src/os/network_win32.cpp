// The socket layer of Windows: Windows Sockets 1.1.

#include <winsock2.h>

#include "os/network.h"

namespace {

const WORD WINSOCK_VERSION_1_1 = 0x0101;

}  // namespace

bool os_socket_start() {
  WSADATA description;
  return WSAStartup(WINSOCK_VERSION_1_1, &description) == 0;
}

void os_socket_stop() {
  WSACleanup();
}

long os_receive_buffer_granted(long asked) {
  // Windows takes what is asked; a socket asked for it says what it got.
  WSADATA description;
  if (WSAStartup(MAKEWORD(2, 2), &description) != 0)
    return 0;
  long granted = 0;
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (probe != INVALID_SOCKET) {
    int bytes = static_cast<int>(asked);
    int got = 0, length = sizeof got;
    if (setsockopt(probe, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) == 0 &&
        getsockopt(probe, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &length) == 0)
      granted = got;
    closesocket(probe);
  }
  WSACleanup();
  return granted;
}
