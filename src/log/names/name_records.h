// The records of the name service's two tables: an address and what is
// known of its name, and a name and the addresses its forward lookup
// gave. A run may see millions of addresses, so they are kept small.
#ifndef REVNAME_LOG_NAMES_NAME_RECORDS_H_
#define REVNAME_LOG_NAMES_NAME_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "log/names/answer_table.h"
#include "net/keyed_hash.h"

class name_service;
struct name_request;
struct address_entry;

// Where an address or a name stands.
enum entry_state : unsigned char {
  STATE_NEW,        // not asked yet
  STATE_WAITING,    // waits for a slot among the lookups in flight
  STATE_ASKING,     // its lookup is out
  STATE_CHECKING,   // an address: the forward lookups of its names are out, one at a time
  STATE_NAME,       // settled: a name (an address), addresses (a name)
  STATE_NONE,       // settled: a definite "none"
  STATE_TRY_AGAIN,  // settled: a temporary failure
};

inline bool is_settled(unsigned char state) {
  return state >= STATE_NAME;
}

// The lookup of one address while it is out: the requests waiting for its
// answer, and its names as they are checked, in answer order.
struct name_check {
  name_service* service = nullptr;
  address_entry* entry = nullptr;
  name_request* waiters = nullptr;
  std::vector<std::string> names;
  size_t at = 0;
  bool try_again = false;      // a forward lookup failed for now
  int asked_again = 0;         // its reverse lookup, after the server failed it or went silent
  name_check* next = nullptr;  // the following check waiting on the same forward answer
};

struct address_key {
  const unsigned char* bytes;
  int length;  // 4 or 16
};

// An address waits, is asked, or is settled, never two at once: one word
// holds the requests waiting for a slot, its check while it is asked, and
// its name once it has one, which keeps the record at 56 bytes (a run may
// hold millions) and makes a check only for a lookup in flight. The
// record frees its name itself.
struct address_entry : table_record {
  using key_type = address_key;
  struct deleter {
    void operator()(address_entry* entry) const {
      delete entry;
    }
  };

  unsigned char address[16];
  unsigned char length;  // 4 or 16
  unsigned char state = STATE_NEW;

  address_entry() {
    check = nullptr;
  }
  ~address_entry() {
    forget_name();
  }
  address_entry(const address_entry&) = delete;
  address_entry& operator=(const address_entry&) = delete;

  // The check while the address is asked (its service owns it), else null.
  name_check* pending() const {
    return state == STATE_ASKING || state == STATE_CHECKING ? check : nullptr;
  }

  // The requests waiting for the answer while it is not settled.
  name_request*& waiters() {
    return pending() ? check->waiters : requests;
  }

  // The address is asked: its waiters move into the check (STATE_ASKING).
  void ask_with(name_check* asked) {
    asked->waiters = requests;
    check = asked;
    state = STATE_ASKING;
  }

  // Takes the check (null when none) and the waiters before it settles.
  name_check* end_waiting(name_request** first) {
    name_check* asked = pending();
    *first = waiters();
    check = nullptr;
    return asked;
  }

  // Settles the address on a copy of name (STATE_NAME): false, and no
  // change, when there was no memory for it.
  bool keep_name(const char* found) {
    size_t size = strlen(found) + 1;
    char* copy = new (std::nothrow) char[size];
    if (!copy)
      return false;
    memcpy(copy, found, size);
    name = copy;
    state = STATE_NAME;
    return true;
  }
  // The name while settled on one, else null.
  const char* kept_name() const {
    return state == STATE_NAME ? name : nullptr;
  }
  // Lets the name go (the entry is then STATE_NEW).
  void forget_name() {
    if (state == STATE_NAME)
      delete[] name;
    check = nullptr;
    state = STATE_NEW;
  }

  static uint64_t hash_of(const hash_key& key, const address_key& address) {
    return keyed_hash(key, address.bytes, static_cast<size_t>(address.length));
  }
  uint64_t hash(const hash_key& key) const {
    return keyed_hash(key, address, length);
  }
  bool has_key(const address_key& key) const {
    return length == key.length && memcmp(address, key.bytes, length) == 0;
  }

 private:
  union {
    name_request* requests;  // STATE_NEW, _WAITING
    name_check* check;       // STATE_ASKING, _CHECKING
    char* name;              // STATE_NAME
  };
};

static_assert(sizeof(void*) != 8 || sizeof(address_entry) == 56, "an address record grew");

struct name_key {
  const char* name;
  int length;  // of the addresses asked for: 4 (A) or 16 (AAAA)
};

inline unsigned char ascii_lower(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 32) : byte;
}

// Names compare without case.
inline bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b))
      return false;
  }
  return *a == *b;
}

// A name is asked, or settled, never both: one word holds the checks
// waiting for it while it is asked and its addresses past the first once
// it has them. The record is as long as its name: made by make, released
// by deleter, and it frees its addresses itself.
struct forward_entry : table_record {
  using key_type = name_key;
  struct deleter {
    void operator()(forward_entry* entry) const {
      entry->~forward_entry();
      ::operator delete(entry);
    }
  };
  using owned = std::unique_ptr<forward_entry, deleter>;

  unsigned char state =
      STATE_NEW;                  // STATE_NEW, _ASKING, _NAME (addresses found), _NONE, _TRY_AGAIN
  unsigned char length;           // of its addresses: 4 or 16
  unsigned char asked_again = 0;  // after the server failed it or went silent
  int count = 0;                  // addresses
  unsigned char first[16];

  forward_entry(const forward_entry&) = delete;
  forward_entry& operator=(const forward_entry&) = delete;
  ~forward_entry() {
    forget_addresses();
  }

  // A record for name, or null when there is no memory.
  static owned make(const char* name, int length) {
    size_t size = strlen(name) + 1;
    void* memory = ::operator new(sizeof(forward_entry) + size, std::nothrow);
    if (!memory)
      return nullptr;
    forward_entry* entry = new (memory) forward_entry;
    entry->length = static_cast<unsigned char>(length);
    memcpy(entry->name(), name, size);
    return owned(entry);
  }

  // The name as it was first asked, NUL-terminated, just after the record.
  char* name() {
    return reinterpret_cast<char*>(this + 1);
  }
  const char* name() const {
    return reinterpret_cast<const char*>(this + 1);
  }

  // STATE_ASKING: the checks waiting (their service owns them).
  name_check* waiters() const {
    return state == STATE_ASKING ? waiting : nullptr;
  }
  void wait(name_check* check) {
    waiting = check;
  }

  // Settles on the `count` addresses (of the record's length) one after
  // the other at found, STATE_NAME; only the first when there is no memory
  // for the others.
  void keep_addresses(const unsigned char* found, int found_count) {
    forget_addresses();
    memcpy(first, found, length);
    count = 1;
    if (found_count > 1) {
      size_t rest = static_cast<size_t>(found_count - 1) * length;
      more = new (std::nothrow) unsigned char[rest];
      if (more) {
        memcpy(more, found + length, rest);
        count = found_count;
      }
    }
    state = STATE_NAME;
  }

  // Lets the addresses go (the entry is then STATE_NEW).
  void forget_addresses() {
    if (state == STATE_NAME && count > 1)
      delete[] more;
    waiting = nullptr;
    count = 0;
    state = STATE_NEW;
  }

  // Whether the address (of the record's length) is among its addresses.
  bool holds(const unsigned char* address) const {
    for (int i = 0; i < count; ++i) {
      const unsigned char* at = i == 0 ? first : more + (i - 1) * length;
      if (memcmp(at, address, length) == 0)
        return true;
    }
    return false;
  }

  static uint64_t hash_of(const hash_key& key, const name_key& name) {
    return keyed_hash_lower(key, name.name) + static_cast<unsigned>(name.length);
  }
  uint64_t hash(const hash_key& key) const {
    return keyed_hash_lower(key, name()) + length;
  }
  bool has_key(const name_key& key) const {
    return length == key.length && same_name(name(), key.name);
  }

 private:
  forward_entry() {
    waiting = nullptr;
  }
  union {
    name_check* waiting;  // STATE_ASKING
    unsigned char* more;  // STATE_NAME with count > 1
  };
};

#endif  // REVNAME_LOG_NAMES_NAME_RECORDS_H_
