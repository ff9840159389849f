// A table of answers by key: records the table owns, found through a
// keyed hash (a secret of the run, so that no input chooses which keys
// collide), kept in the order of their use once settled, each with the
// time it ages, and let go least recently used first past a bound.
//
// The slots are pointers with linear probing and deletion by moving back:
// a slot costs one pointer where a node-based map costs a node of its own
// an entry, and records never move, so pointers to them stay good while
// the table grows (a run may see millions of addresses).
#ifndef REVNAME_LOG_NAMES_ANSWER_TABLE_H_
#define REVNAME_LOG_NAMES_ANSWER_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "net/keyed_hash.h"

// What every record of a table has: its place in the order of use (while
// settled) and when its answer ages.
struct table_record {
  table_record* newer = nullptr;
  table_record* older = nullptr;
  int64_t expires_ms = 0;
};

// Record derives from table_record and has: a key_type; a deleter for
// std::unique_ptr; static uint64_t hash_of(const hash_key&, const key_type&);
// uint64_t hash(const hash_key&) const (its own key's); bool has_key(const
// key_type&) const.
template <typename Record>
class answer_table {
 public:
  using key_type = typename Record::key_type;
  using owned = std::unique_ptr<Record, typename Record::deleter>;

  explicit answer_table(const hash_key& key) : key_(key) {}
  answer_table(const answer_table&) = delete;
  answer_table& operator=(const answer_table&) = delete;

  // Records held.
  size_t size() const {
    return count_;
  }

  // The record of key, or null.
  Record* find(const key_type& key) const {
    if (!slots_)
      return nullptr;
    return slot_of(key, Record::hash_of(key_, key))->get();
  }

  // The record of key; made by make() (an owned record of that key, or
  // null) when there is none, and then *made is set. Null when there was no
  // memory for it.
  template <typename Make>
  Record* find_or_add(const key_type& key, Make make, bool* made) {
    *made = false;
    if (!make_room())
      return nullptr;
    owned* slot = slot_of(key, Record::hash_of(key_, key));
    if (*slot)
      return slot->get();
    owned record = make();
    if (!record)
      return nullptr;
    *slot = std::move(record);
    ++count_;
    *made = true;
    return slot->get();
  }

  // Puts a record that was not in the order of use there, as the most
  // recently used, to age at expires_ms.
  void settle(Record* record, int64_t expires_ms) {
    record->expires_ms = expires_ms;
    push_newest(record);
  }

  // Makes a settled record the most recently used.
  void touch(Record* record) {
    unlink(record);
    push_newest(record);
  }

  // Takes a settled record out of the order of use (it is asked again).
  void unsettle(Record* record) {
    unlink(record);
  }

  // Lets the least recently used settled records go while more than
  // `most` are held (0: no bound): answers how many went.
  size_t keep_within(size_t most) {
    size_t gone = 0;
    while (most && count_ > most && oldest_) {
      Record* record = static_cast<Record*>(oldest_);
      unlink(record);
      remove(record);
      ++gone;
    }
    return gone;
  }

  // Calls visit(record) for each record, in no order.
  template <typename Visit>
  void for_each(Visit visit) {
    for (size_t i = 0; slots_ && i <= mask_; ++i) {
      if (slots_[i])
        visit(slots_[i].get());
    }
  }

 private:
  owned* slot_of(const key_type& key, uint64_t hash) const {
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      owned* slot = &slots_[at];
      if (!*slot || (*slot)->has_key(key))
        return slot;
    }
  }

  // Room for one more record, the table kept at most 70% full: false
  // when there was no memory for it.
  bool make_room() {
    size_t size = slots_ ? mask_ + 1 : 0;
    if ((count_ + 1) * 10 <= size * 7)
      return true;
    size_t grown = size ? size * 2 : 1024;
    std::unique_ptr<owned[]> slots(new (std::nothrow) owned[grown]);
    if (!slots)
      return false;
    for (size_t i = 0; i < size; ++i) {
      if (!slots_[i])
        continue;
      size_t at = slots_[i]->hash(key_) & (grown - 1);
      while (slots[at])
        at = (at + 1) & (grown - 1);
      slots[at] = std::move(slots_[i]);
    }
    slots_ = std::move(slots);
    mask_ = grown - 1;
    return true;
  }

  // Releases a record of the table; the records after it in its run of
  // slots move back, so that every one can still be found.
  void remove(Record* record) {
    size_t hole = record->hash(key_) & mask_;
    while (slots_[hole].get() != record)
      hole = (hole + 1) & mask_;
    slots_[hole].reset();
    for (size_t at = (hole + 1) & mask_; slots_[at]; at = (at + 1) & mask_) {
      size_t home = slots_[at]->hash(key_) & mask_;
      // It stays when its home lies after the hole, up to where it is.
      bool stays = hole < at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (!stays) {
        slots_[hole] = std::move(slots_[at]);
        hole = at;
      }
    }
    --count_;
  }

  void unlink(table_record* record) {
    (record->newer ? record->newer->older : newest_) = record->older;
    (record->older ? record->older->newer : oldest_) = record->newer;
    record->newer = record->older = nullptr;
  }

  void push_newest(table_record* record) {
    record->older = newest_;
    record->newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = record;
    newest_ = record;
  }

  hash_key key_;
  std::unique_ptr<owned[]> slots_;
  size_t mask_ = 0;  // slots - 1, the slots being a power of two
  size_t count_ = 0;
  table_record* newest_ = nullptr;  // settled records, most recently used first
  table_record* oldest_ = nullptr;
};

#endif  // REVNAME_LOG_NAMES_ANSWER_TABLE_H_
