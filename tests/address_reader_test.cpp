#include "revname/address_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "revname/address_file.h"
#include "revname/lookup.h"

namespace {

// Bytes handed out a few at a time, ending or failing after them.
struct memory_bytes {
  std::string bytes;
  size_t window;  // most bytes per refill
  bool fails_at_end;
  size_t given = 0;
};

int refill_from_memory(byte_source* source) {
  memory_bytes* from = static_cast<memory_bytes*>(source->context);
  if (from->given == from->bytes.size())
    return from->fails_at_end ? -1 : 0;
  size_t size = std::min(from->window, from->bytes.size() - from->given);
  source->next = reinterpret_cast<const unsigned char*>(from->bytes.data()) + from->given;
  source->end = source->next + size;
  from->given += size;
  return 1;
}

struct read_outcome {
  std::vector<std::string> pieces;
  int last;  // what the read that ended it answered
};

read_outcome read_all(const std::string& bytes, size_t window, bool fails_at_end = false) {
  memory_bytes from{bytes, window, fails_at_end};
  byte_source source{nullptr, nullptr, refill_from_memory, &from};
  read_outcome outcome;
  char buffer[LINE_BUFFER_SIZE];
  while ((outcome.last = read_address_piece(&source, buffer)) == 1)
    outcome.pieces.push_back(buffer);
  return outcome;
}

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

TEST(AddressReader, SplitsBytesIntoPieces) {
  using pieces = std::vector<std::string>;
  const std::string a62 = repeat('a', 62);
  struct {
    std::string bytes;
    pieces expected;
  } cases[] = {
      {"", {}},
      {"1.2.3.4\n5.6.7.8\n", {"1.2.3.4\n", "5.6.7.8\n"}},
      {"1.2.3.4\r\n5.6.7.8\r\n", {"1.2.3.4\n", "5.6.7.8\n"}},
      // A last line without its line feed is a piece too.
      {"1.2.3.4\n5.6.7.8", {"1.2.3.4\n", "5.6.7.8"}},
      {"1.2.3.4\n\n5.6.7.8\n", {"1.2.3.4\n", "\n", "5.6.7.8\n"}},
      // A lone CR goes and the byte after it is taken as it is.
      {"1.2\r3.4\n", {"1.23.4\n"}},
      // Of CR CR only the first goes; the second is kept.
      {"1.2.3.4\r\r\n", {"1.2.3.4\r\n"}},
      {"1.2.3.4\r", {"1.2.3.4"}},
      {"\r", {}},
      {repeat('a', 61) + "\n", {repeat('a', 61) + "\n"}},
      // 62 characters fill a piece, so the line feed makes one alone.
      {a62 + "\n", {a62, "\n"}},
      {repeat('a', 63) + "\n", {a62, "a\n"}},
      {repeat('a', 100) + "\n", {a62, repeat('a', 38) + "\n"}},
      {repeat('a', 124), {a62, a62}},
      // The CR of a CR LF after 61 characters does not count.
      {repeat('a', 61) + "\r\n", {repeat('a', 61) + "\n"}},
      // A NUL cuts its piece short; the rest of that piece is lost.
      {std::string("1.2\0.3.4\n5.6.7.8\n", 17), {"1.2", "5.6.7.8\n"}},
      {std::string("\0001.2.3.4\n", 9), {""}},
      // Ctrl-Z at the start of a piece ends the file.
      {"1.1.1.1\n2.2.2.2\n\0323.3.3.3\n", {"1.1.1.1\n", "2.2.2.2\n"}},
      {"\0321.1.1.1\n", {}},
      // After other characters it closes them as a piece of their own.
      {"1.1\0321.1\n2.2.2.2\n", {"1.1", "1.1\n", "2.2.2.2\n"}},
      {"1.1.1.1\r\0322.2.2.2\n", {"1.1.1.1", "2.2.2.2\n"}},
      {"\r\0321.1.1.1\n", {}},
      {"1.1.1.1\n\r\0322.2.2.2\n", {"1.1.1.1\n"}},
      // A Ctrl-Z just after the one that closed a piece starts the next.
      {"ab\032\032cd\n", {"ab"}},
  };
  for (const auto& c : cases) {
    for (size_t window : {size_t(1), size_t(3), size_t(4096)}) {
      SCOPED_TRACE(testing::Message()
                   << "bytes \"" << testing::PrintToString(c.bytes) << "\" window " << window);
      read_outcome got = read_all(c.bytes, window);
      EXPECT_EQ(c.expected, got.pieces);
      EXPECT_EQ(0, got.last);
    }
  }
}

TEST(AddressReader, ReadErrorDropsTheInterruptedPiece) {
  read_outcome got = read_all("1.1.1.1\n2.2", 4, true);
  EXPECT_EQ(std::vector<std::string>{"1.1.1.1\n"}, got.pieces);
  EXPECT_EQ(-1, got.last);

  got = read_all("1.1.1.1\n", 8, true);
  EXPECT_EQ(std::vector<std::string>{"1.1.1.1\n"}, got.pieces);
  EXPECT_EQ(-1, got.last);

  got = read_all("", 8, true);
  EXPECT_TRUE(got.pieces.empty());
  EXPECT_EQ(-1, got.last);
}

TEST(AddressList, KeepsWhatWasReadBeforeAFailure) {
  struct {
    const char* bytes;
    bool fails_at_end;
    int answer;
    std::vector<std::string> addresses;
  } cases[] = {
      {"1.1.1.1\n2.2.2.2\n", false, 0, {"1.1.1.1\n", "2.2.2.2\n"}},
      // The piece the failure interrupted is dropped, the rest kept.
      {"1.1.1.1\n2.2", true, -1, {"1.1.1.1\n"}},
      {"", true, -1, {}},
      {"", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    memory_bytes from{c.bytes, 3, c.fails_at_end};
    byte_source source{nullptr, nullptr, refill_from_memory, &from};
    lookup_record* first = reinterpret_cast<lookup_record*>(1);
    EXPECT_EQ(c.answer, read_address_list(&source, &first));
    std::vector<std::string> addresses;
    while (first) {
      EXPECT_EQ(nullptr, first->result.load());
      addresses.push_back(first->address);
      lookup_record* next = first->next;
      release_record(first);
      first = next;
    }
    EXPECT_EQ(c.addresses, addresses);
  }
}

}  // namespace
