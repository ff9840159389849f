// Addresses and names through the system's own resolver. lookups_posix.cpp
// and lookups_win32.cpp implement it, forward_lookup.cpp the part both
// share.
#ifndef REVNAME_OS_LOOKUPS_H_
#define REVNAME_OS_LOOKUPS_H_

#include <cstddef>
#include <cstdint>

// What os_parse_ipv4 answers for text that is not an address
// (255.255.255.255 converts to the same value).
const uint32_t OS_ADDRESS_NONE = 0xFFFFFFFFu;

// Converts dotted IPv4 text (white space may follow it) to the address in
// network byte order, or OS_ADDRESS_NONE when it is not an address.
uint32_t os_parse_ipv4(const char* text);

// How a lookup of the system's resolver ended.
enum class os_lookup_answer {
  name,       // a name (or addresses) was found
  no_name,    // a definite answer that there is none (no such domain, no record)
  try_again,  // no answer for now (time-out, server failure, no server)
};

// Asks the system's resolver for the official name of the address bytes
// (length 4: IPv4, 16: IPv6, network order); for a name, *name is a heap
// copy of it (the caller frees it).
os_lookup_answer os_reverse_lookup(const unsigned char* address, int length, char** name);

// Asks the system's resolver for the addresses of a name, of length 4
// (IPv4) or 16 (IPv6); for a name, *addresses is a heap array of *count
// addresses (the caller frees it).
os_lookup_answer os_forward_lookup(const char* name, int length, unsigned char** addresses,
                                   int* count);

// The time-out of one try and the attempts that the system's resolver
// configuration sets (resolv.conf's timeout: and attempts: on POSIX), for
// resolvers of our own that follow it.
void os_resolver_timing(int* try_ms, int* attempts);

// Milliseconds after which a lookup still without an answer is given up
// as try_again: what the resolver itself allows, and a little more.
int64_t os_lookup_deadline_ms();

// Writes the path of the system's hosts file (/etc/hosts; on Windows the
// one under the system folder, drivers\etc\hosts) into path, of size bytes.
void os_hosts_path(char* path, size_t size);

#endif  // REVNAME_OS_LOOKUPS_H_
