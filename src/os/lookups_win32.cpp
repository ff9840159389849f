// Lookups through Windows Sockets and its DNS client.
// winsock2.h must come before windows.h, which would bring in the old
// winsock.h otherwise.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/lookups.h"

namespace {

// Longest text looked at for an address; anything longer is no address.
const size_t ADDRESS_TEXT_LIMIT = 64;

// Winsock's gethostbyaddr has time-outs of its own, set by the system and
// not readable here, so a lookup is given up after this fixed time.
const int64_t LOOKUP_DEADLINE_MS = 15 * 1000;

}  // namespace

uint32_t os_parse_ipv4(const char* text) {
  // inet_addr implementations differ on what may follow the address, so
  // the line end of a file record is cut off here.
  char address[ADDRESS_TEXT_LIMIT];
  size_t length = 0;
  while (text[length] && !strchr(" \t\r\n\v\f", text[length])) {
    if (length + 1 == sizeof address)
      return OS_ADDRESS_NONE;
    address[length] = text[length];
    ++length;
  }
  address[length] = '\0';
  return inet_addr(address);
}

os_lookup_answer os_reverse_lookup(const unsigned char* address, int length, char** name) {
  *name = nullptr;
  int family = length == 16 ? AF_INET6 : AF_INET;
  // Winsock keeps the host entry in storage of the calling thread, so
  // concurrent callers each read their own answer until they call again.
  hostent* entry = gethostbyaddr(reinterpret_cast<const char*>(address), length, family);
  if (!entry) {
    int error = WSAGetLastError();
    return error == WSAHOST_NOT_FOUND || error == WSANO_DATA ? os_lookup_answer::no_name
                                                             : os_lookup_answer::try_again;
  }
  if (!entry->h_name)
    return os_lookup_answer::no_name;
  *name = _strdup(entry->h_name);
  return *name ? os_lookup_answer::name : os_lookup_answer::try_again;
}

int64_t os_lookup_deadline_ms() {
  return LOOKUP_DEADLINE_MS;
}

void os_resolver_timing(int* try_ms, int* attempts) {
  // The DNS client's own tries cannot be read: its first waits a second,
  // and c-ares doubles each try's wait (1 + 2 + 4 + 8 s, where the client
  // gives up after about 12). RES_OPTIONS, as c-ares documents it, may say
  // otherwise ("timeout:N attempts:N").
  *try_ms = 1000;
  *attempts = 4;
  const char* options = getenv("RES_OPTIONS");
  for (const char* at = options; at && *at;) {
    int value = 0;
    if (sscanf(at, "timeout:%d", &value) == 1 && value > 0)
      *try_ms = (value < 30 ? value : 30) * 1000;
    else if (sscanf(at, "attempts:%d", &value) == 1 && value > 0)
      *attempts = value < 5 ? value : 5;
    const char* space = strchr(at, ' ');
    at = space ? space + 1 : nullptr;
  }
}

void os_hosts_path(char* path, size_t size) {
  char folder[MAX_PATH];
  UINT length = GetSystemDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder)
    snprintf(folder, sizeof folder, "%s", "C:\\Windows\\System32");
  snprintf(path, size, "%s\\drivers\\etc\\hosts", folder);
}
