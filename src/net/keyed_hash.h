// A hash keyed by a secret of the run (SipHash-1-3), so that the keys a
// log or a name server chooses cannot be made to collide in a table:
// without the secret, which keys share a slot cannot be known.
#ifndef REVNAME_NET_KEYED_HASH_H_
#define REVNAME_NET_KEYED_HASH_H_

#include <cstddef>
#include <cstdint>

struct hash_key {
  uint64_t k0, k1;
};

// A key from the system's source of randomness (or, failing that, from
// the clock and the process: weaker, never fixed).
hash_key random_hash_key();

// The hash of `length` bytes under key.
uint64_t keyed_hash(const hash_key& key, const void* bytes, size_t length);

// The hash of a NUL-terminated text with ASCII letters taken as lower case,
// so that names that differ only in case hash alike.
uint64_t keyed_hash_lower(const hash_key& key, const char* text);

#endif  // REVNAME_NET_KEYED_HASH_H_
