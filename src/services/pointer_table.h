// A hash table of pointers to records that the caller owns, with linear
// probing and deletion by moving back: a slot costs one pointer, where a node-based map costs a
// node of its own for every entry. Records never move, so pointers to them stay good while the
// table grows.
#ifndef REVNAME_SERVICES_POINTER_TABLE_H_
#define REVNAME_SERVICES_POINTER_TABLE_H_

#include <cstddef>
#include <cstdlib>

template <typename T>
struct pointer_table {
  T** slots = nullptr;
  size_t mask = 0;  // slots - 1, the slots being a power of two
  size_t count = 0;
};

// The slot of the record that matches(record) says is the one looked for,
// or else the empty slot where it would go; hash is the one it has.
template <typename T, typename Match>
T** table_slot(pointer_table<T>* table, size_t hash, Match matches) {
  for (size_t at = hash & table->mask;; at = (at + 1) & table->mask) {
    T** slot = &table->slots[at];
    if (!*slot || matches(*slot))
      return slot;
  }
}

// Makes room for one more record, growing the table to keep it at most
// 70% full; hash_of(record) gives the hash of each record moved. 1 when
// there is room, 0 when there was no memory for it.
template <typename T, typename HashOf>
int table_make_room(pointer_table<T>* table, HashOf hash_of) {
  size_t size = table->slots ? table->mask + 1 : 0;
  if ((table->count + 1) * 10 <= size * 7)
    return 1;
  size_t grown = size ? size * 2 : 1024;
  T** slots = static_cast<T**>(calloc(grown, sizeof(T*)));
  if (!slots)
    return 0;
  for (size_t i = 0; i < size; ++i) {
    T* record = table->slots[i];
    if (!record)
      continue;
    size_t at = hash_of(record) & (grown - 1);
    while (slots[at])
      at = (at + 1) & (grown - 1);
    slots[at] = record;
  }
  free(table->slots);
  table->slots = slots;
  table->mask = grown - 1;
  return 1;
}

// Takes record out of the table (it must be in it); the records after it
// in its run of slots move back, so that every one can still be found.
template <typename T, typename HashOf>
void table_remove(pointer_table<T>* table, const T* record, size_t hash, HashOf hash_of) {
  T** found = table_slot(table, hash, [record](const T* other) { return other == record; });
  size_t hole = static_cast<size_t>(found - table->slots);
  for (size_t at = (hole + 1) & table->mask; table->slots[at]; at = (at + 1) & table->mask) {
    size_t home = hash_of(table->slots[at]) & table->mask;
    // It stays when its home lies after the hole, up to where it is.
    bool stays = hole < at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (!stays) {
      table->slots[hole] = table->slots[at];
      hole = at;
    }
  }
  table->slots[hole] = nullptr;
  --table->count;
}

#endif  // REVNAME_SERVICES_POINTER_TABLE_H_
