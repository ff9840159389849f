// Lookups through glibc's resolver.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/lookups.h"

namespace {

// gethostbyaddr_r keeps the host entry's texts in a caller's buffer;
// when it is too small the call answers ERANGE and is made again with a
// larger one, up to a bound that no sane host entry reaches.
const size_t FIRST_HOST_BUFFER_SIZE = 1024;

const size_t LAST_HOST_BUFFER_SIZE = 1024 * 1024;

// The time-out of one try, the attempts and the servers of the resolver's
// configuration (resolv.conf and RES_OPTIONS), as the resolver reads it.
void read_resolver_timing(int* seconds_per_try, int* attempts, int* servers) {
  *seconds_per_try = RES_TIMEOUT;
  *attempts = RES_DFLRETRY;
  *servers = 1;
  // The calling thread's own resolver state, read as the resolver reads
  // it (res_ninit on a state of ours would leave its configuration behind).
  if (res_init() == 0) {
    *seconds_per_try = _res.retrans;
    *attempts = _res.retry;
    if (_res.nscount > 0)
      *servers = _res.nscount;
  }
}

// What glibc's resolver allows a lookup when no server ever answers over
// UDP, as its configuration says: each of the attempts tries every server
// in turn, the first with the configured time-out and server n with
// (time-out << n) / servers seconds, but never less than 1 s.
int64_t resolver_give_up_ms() {
  int seconds_per_try, attempts, servers;
  read_resolver_timing(&seconds_per_try, &attempts, &servers);
  int64_t seconds = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    for (int server = 0; server < servers; ++server) {
      int64_t try_seconds = static_cast<int64_t>(seconds_per_try) << server;
      if (server > 0)
        try_seconds /= servers;
      seconds += try_seconds > 0 ? try_seconds : 1;
    }
  }
  return seconds * 1000;
}

}  // namespace

uint32_t os_parse_ipv4(const char* text) {
  // glibc's inet_addr stops at white space after the address, as the
  // line end of a file record needs.
  return inet_addr(text);
}

os_lookup_answer os_reverse_lookup(const unsigned char* address, int length, char** name) {
  *name = nullptr;
  int family = length == 16 ? AF_INET6 : AF_INET;
  size_t size = FIRST_HOST_BUFFER_SIZE;
  char* buffer = static_cast<char*>(malloc(size));
  os_lookup_answer answer = os_lookup_answer::try_again;
  while (buffer) {
    hostent entry;
    hostent* found = nullptr;
    int lookup_error = 0;
    int failed = gethostbyaddr_r(address, static_cast<socklen_t>(length), family, &entry, buffer,
                                 size, &found, &lookup_error);
    if (failed == ERANGE && size < LAST_HOST_BUFFER_SIZE) {
      size *= 2;
      char* larger = static_cast<char*>(realloc(buffer, size));
      if (!larger)
        break;
      buffer = larger;
      continue;
    }
    if (failed == 0 && found && found->h_name) {
      *name = strdup(found->h_name);
      answer = *name ? os_lookup_answer::name : os_lookup_answer::try_again;
    } else if (failed == 0 && found) {
      answer = os_lookup_answer::no_name;
    } else if (failed == ERANGE ||
               (!found && (lookup_error == HOST_NOT_FOUND || lookup_error == NO_DATA))) {
      // No such name, no record of that kind, or a host entry too large
      // to be sane: asking again would answer the same.
      answer = os_lookup_answer::no_name;
    }
    break;
  }
  free(buffer);
  return answer;
}

int64_t os_lookup_deadline_ms() {
  // The resolver's own give-up time and one second more, so that the
  // deadline only cuts off what the resolver would never end by itself.
  static const int64_t deadline_ms = resolver_give_up_ms() + 1000;
  return deadline_ms;
}

void os_resolver_timing(int* try_ms, int* attempts) {
  int seconds_per_try, servers;
  read_resolver_timing(&seconds_per_try, attempts, &servers);
  *try_ms = seconds_per_try * 1000;
}

void os_hosts_path(char* path, size_t size) {
  snprintf(path, size, "%s", "/etc/hosts");
}
