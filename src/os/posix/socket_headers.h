// The socket headers of POSIX, for the files of src/os that both systems
// share (CMake puts this folder on their path on POSIX only).
#ifndef REVNAME_OS_POSIX_SOCKET_HEADERS_H_
#define REVNAME_OS_POSIX_SOCKET_HEADERS_H_

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#endif  // REVNAME_OS_POSIX_SOCKET_HEADERS_H_
