// The socket layer. network_posix.cpp and network_win32.cpp implement it.
#ifndef REVNAME_OS_NETWORK_H_
#define REVNAME_OS_NETWORK_H_

// Starts the socket layer once per process: whether it started.
bool os_socket_start();

// Stops the socket layer; call only after os_socket_start answered true.
void os_socket_stop();

// The receive buffer that a datagram socket asked for `asked` bytes gets,
// as the system counts it; 0 when the system does not say.
long os_receive_buffer_granted(long asked);

#endif  // REVNAME_OS_NETWORK_H_
