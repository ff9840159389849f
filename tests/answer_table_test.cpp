// The answer table: records found by key, settled into an order of use,
// let go least recently used first past a bound; and its keyed hash, which
// keys chosen to collide under an unkeyed hash do not steer.
#include "log/names/answer_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "log/names/name_records.h"

namespace {

using address_table = answer_table<address_entry>;

address_table::owned make_entry(const unsigned char* address, int length) {
  address_table::owned entry(new address_entry);
  memcpy(entry->address, address, static_cast<size_t>(length));
  entry->length = static_cast<unsigned char>(length);
  return entry;
}

address_entry* add(address_table* table, unsigned char last) {
  const unsigned char address[4] = {10, 0, 0, last};
  bool made = false;
  address_entry* entry = table->find_or_add(
      {address, 4}, [&] { return make_entry(address, 4); }, &made);
  EXPECT_TRUE(made);
  return entry;
}

address_entry* find(const address_table& table, unsigned char last) {
  const unsigned char address[4] = {10, 0, 0, last};
  return table.find({address, 4});
}

TEST(AnswerTable, TheLeastRecentlyUsedSettledRecordsGoFirstAndPendingOnesStay) {
  address_table table(random_hash_key());
  address_entry* a = add(&table, 1);
  address_entry* b = add(&table, 2);
  address_entry* c = add(&table, 3);
  add(&table, 4);  // never settled: it is being asked, and stays
  table.settle(a, 100);
  table.settle(b, 100);
  table.settle(c, 100);
  table.touch(a);     // the order of use is now b, c, a
  table.unsettle(c);  // asked again: out of the order
  EXPECT_EQ(1u, table.keep_within(3));
  EXPECT_EQ(nullptr, find(table, 2));
  EXPECT_EQ(a, find(table, 1));
  EXPECT_EQ(c, find(table, 3));
  // Only a is settled now: it goes, and the two being asked stay.
  EXPECT_EQ(1u, table.keep_within(1));
  EXPECT_EQ(2u, table.size());
  EXPECT_NE(nullptr, find(table, 3));
  EXPECT_NE(nullptr, find(table, 4));
  EXPECT_EQ(0u, table.keep_within(0));  // no bound
}

TEST(AnswerTable, EveryRecordIsFoundAfterGrowthAndRemovalsInItsRuns) {
  address_table table(random_hash_key());
  for (int i = 0; i < 250; ++i)
    table.settle(add(&table, static_cast<unsigned char>(i)), i);
  // The oldest half goes, from the middle of the table's runs.
  EXPECT_EQ(125u, table.keep_within(125));
  for (int i = 0; i < 250; ++i)
    EXPECT_EQ(i >= 125, find(table, static_cast<unsigned char>(i)) != nullptr) << i;
}

// The hash the tables had: FNV-1a with its high bits folded in.
uint64_t unkeyed_hash(const unsigned char* bytes, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i)
    hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash ^ (hash >> 29);
}

TEST(AnswerTable, AddressesChosenToCollideUnderAnUnkeyedHashSpreadUnderTheKeyedOne) {
  // IPv6 addresses of one /64 that the unkeyed hash sends to one slot of
  // a table of 4,096, as anyone who writes log lines could choose them.
  const size_t slots = 4096, wanted = 512;
  std::vector<std::vector<unsigned char>> chosen;
  std::vector<unsigned char> address = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t low = 0; chosen.size() < wanted; ++low) {
    for (int i = 0; i < 4; ++i)
      address[12 + i] = static_cast<unsigned char>(low >> (24 - 8 * i));
    if ((unkeyed_hash(address.data(), 16) & (slots - 1)) == 0)
      chosen.push_back(address);
  }
  hash_key key = random_hash_key();
  std::map<uint64_t, int> per_slot;
  for (const auto& bytes : chosen)
    ++per_slot[address_entry::hash_of(key, {bytes.data(), 16}) & (slots - 1)];
  int most = 0;
  for (const auto& slot : per_slot)
    most = std::max(most, slot.second);
  // 512 keys in 4,096 slots: a handful share one at most, where all 512
  // shared one under the unkeyed hash.
  EXPECT_LE(most, 8);
  EXPECT_GE(per_slot.size(), 400u);
}

TEST(KeyedHash, IsSipHash13) {
  // SipHash-1-3 of the bytes 0, 1, ... under the key 0 .. 15 (the
  // reference's vectors, on a machine of little-endian words, as both
  // builds' are): the rounds, the key's use and the last word's length.
  const hash_key key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  struct {
    size_t length;
    uint64_t hash;
  } cases[] = {
      {0, 0xabac0158050fc4dcull},  {1, 0xc9f49bf37d57ca93ull},
      {7, 0xd3927d989bb11140ull},  {8, 0x369095118d299a8eull},  // a whole word and no tail
      {15, 0xd320d86d2a519956ull}, {16, 0xcc4fdd1a7d908b66ull},
  };
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i)
    bytes[i] = static_cast<unsigned char>(i);
  for (const auto& c : cases)
    EXPECT_EQ(c.hash, keyed_hash(key, bytes, c.length)) << c.length;
}

TEST(AnswerTable, NamesHashAlikeWhateverTheirCaseAndApartOtherwise) {
  hash_key key = random_hash_key();
  struct {
    const char* a;
    const char* b;
    bool alike;
  } cases[] = {
      {"www.example.net", "WWW.Example.NET", true},
      {"a-long-name-of-more-than-eight-bytes.example",
       "A-LONG-NAME-of-more-than-eight-bytes.EXAMPLE", true},
      {"www.example.net", "www.example.org", false},
      {"a@b", "a`b", false},  // the bytes either side of the capitals are not letters
      {"a[b", "a{b", false},
      {"caf\xc9", "caf\xe9", false},  // only ASCII letters have a case
  };
  for (const auto& c : cases) {
    bool alike = keyed_hash_lower(key, c.a) == keyed_hash_lower(key, c.b);
    EXPECT_EQ(c.alike, alike) << c.a << " " << c.b;
    EXPECT_EQ(c.alike, same_name(c.a, c.b)) << c.a << " " << c.b;
  }
  hash_key other = random_hash_key();
  EXPECT_NE(keyed_hash_lower(key, "www.example.net"), keyed_hash_lower(other, "www.example.net"));
}

}  // namespace
