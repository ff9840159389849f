// The system's sockets for the c-ares engine on Windows: c-ares's own,
// which the engine sizes through its options; Winsock has no call that
// reads many datagrams at once.
#include "os/sockets.h"

std::unique_ptr<socket_layer> make_system_sockets() {
  return nullptr;
}
