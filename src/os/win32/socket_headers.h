// The socket headers of Windows, for the files of src/os that both
// systems share (CMake puts this folder on their path on Windows only).
#ifndef REVNAME_OS_WIN32_SOCKET_HEADERS_H_
#define REVNAME_OS_WIN32_SOCKET_HEADERS_H_

// winsock2.h must come before windows.h, which would bring in the old
// winsock.h otherwise.
#include <winsock2.h>
#include <ws2tcpip.h>

#endif  // REVNAME_OS_WIN32_SOCKET_HEADERS_H_
