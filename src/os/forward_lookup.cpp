// The forward lookup of the system's resolver, through getaddrinfo, which
// POSIX and Windows Sockets define alike (the socket headers are each
// system's own).
#include <cstdlib>
#include <cstring>

#include "os/lookups.h"
#include "socket_headers.h"

os_lookup_answer os_forward_lookup(const char* name, int length, unsigned char** addresses,
                                   int* count) {
  *addresses = nullptr;
  *count = 0;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = length == 16 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  int failed = getaddrinfo(name, nullptr, &hints, &found);
  if (failed != 0)
    return failed == EAI_NONAME || failed == EAI_NODATA ? os_lookup_answer::no_name
                                                        : os_lookup_answer::try_again;
  int total = 0;
  for (addrinfo* at = found; at; at = at->ai_next)
    ++total;
  unsigned char* bytes =
      static_cast<unsigned char*>(malloc(static_cast<size_t>(total) * length + 1));
  for (addrinfo* at = found; bytes && at; at = at->ai_next) {
    const void* address =
        length == 16
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr);
    memcpy(bytes + *count * length, address, static_cast<size_t>(length));
    ++*count;
  }
  freeaddrinfo(found);
  *addresses = bytes;
  if (!bytes)
    return os_lookup_answer::try_again;
  return total > 0 ? os_lookup_answer::name : os_lookup_answer::no_name;
}
