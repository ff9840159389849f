// SipHash-1-3 (Aumasson and Bernstein): one compression round a word,
// three at the end, as hash tables keyed per process use it.
#include "net/keyed_hash.h"

#include <cstring>

#include "os/clock.h"
#include "os/process.h"

namespace {

uint64_t rotate(uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

struct sip_state {
  uint64_t v0, v1, v2, v3;

  explicit sip_state(const hash_key& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1;
    v1 = rotate(v1, 13) ^ v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotate(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotate(v1, 17) ^ v2;
    v2 = rotate(v2, 32);
  }

  void take(uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }

  uint64_t finish(uint64_t last_word) {
    take(last_word);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The word of up to 8 bytes (the rest zero), in the machine's order: the
// hashes only ever meet others of the same process.
uint64_t word_of(const unsigned char* bytes, size_t count) {
  uint64_t word = 0;
  memcpy(&word, bytes, count);
  return word;
}

// Eight bytes with the ASCII capitals among them made small, all at once:
// a byte gets its 0x20 bit when it lies in 'A'..'Z'.
uint64_t lower_word(uint64_t word) {
  const uint64_t high_bits = 0x8080808080808080ull;
  uint64_t seven_bits = word & ~high_bits;
  uint64_t above_z = seven_bits + 0x2525252525252525ull;  // high bit set past 'Z'
  uint64_t from_a = seven_bits + 0x3f3f3f3f3f3f3f3full;   // high bit set from 'A' on
  uint64_t capitals = (from_a ^ above_z) & ~word & high_bits;
  return word | (capitals >> 2);
}

}  // namespace

hash_key random_hash_key() {
  hash_key key;
  if (!os_random_bytes(&key, sizeof key)) {
    uint64_t mixed = static_cast<uint64_t>(os_clock_ms()) * 0x9e3779b97f4a7c15ull;
    key.k0 = mixed ^ reinterpret_cast<uintptr_t>(&key);
    key.k1 = rotate(mixed, 29) ^ os_process_id();
  }
  return key;
}

uint64_t keyed_hash(const hash_key& key, const void* bytes, size_t length) {
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  sip_state state(key);
  size_t whole = length / 8 * 8;
  for (size_t i = 0; i < whole; i += 8)
    state.take(word_of(at + i, 8));
  uint64_t last = word_of(at + whole, length - whole) | (static_cast<uint64_t>(length) << 56);
  return state.finish(last);
}

uint64_t keyed_hash_lower(const hash_key& key, const char* text) {
  size_t length = strlen(text);
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
  sip_state state(key);
  size_t whole = length / 8 * 8;
  for (size_t i = 0; i < whole; i += 8)
    state.take(lower_word(word_of(at + i, 8)));
  uint64_t last = lower_word(word_of(at + whole, length - whole));
  return state.finish(last | (static_cast<uint64_t>(length) << 56));
}
