// The reading of DNS answers, on packets built here byte by byte.
#include "log/engine/dns_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

// High byte first, the network order DNS uses; the casts keep eight bits each, so 0xC00C goes out
// as C0 0C.
void put16(bytes* p, int value) {
  p->push_back(static_cast<unsigned char>(value >> 8));
  p->push_back(static_cast<unsigned char>(value));
}

// Turns a dotted name into length-prefixed labels ended by a zero byte: "a.example" becomes 1 'a'
// 7 "example" 0, 11 bytes. Every dot splits, so a label that holds a dot of its own has to be
// spelled out in bytes, and label lengths are not checked against the 63 that DNS allows.
bytes encoded(const std::string& name) {
  bytes out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos)
      dot = name.size();
    out.push_back(static_cast<unsigned char>(dot - start));
    out.insert(out.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

struct record {
  bytes owner;  // empty: a pointer to the question's name
  int type;
  bytes data;
};

// Lays out a 12-byte header, the question, then the records as answers. The question's name
// therefore starts at offset 12, which the pointers used by the tests rely on.
bytes response(const std::string& question, int type, const std::vector<record>& records) {
  bytes p = {0x12, 0x34, 0x81, 0x80};
  put16(&p, 1);
  put16(&p, static_cast<int>(records.size()));
  put16(&p, 0);
  put16(&p, 0);
  bytes name = encoded(question);
  p.insert(p.end(), name.begin(), name.end());
  put16(&p, type);
  put16(&p, 1);
  for (const record& r : records) {
    // 0xC0 marks a compression pointer and 0x0C is offset 12, the first byte after the header.
    if (r.owner.empty())
      put16(&p, 0xC00C);
    else
      p.insert(p.end(), r.owner.begin(), r.owner.end());
    put16(&p, r.type);
    put16(&p, 1);
    // These two halves make the 32-bit time to live, 60 seconds.
    put16(&p, 0);
    put16(&p, 60);
    put16(&p, static_cast<int>(r.data.size()));
    p.insert(p.end(), r.data.begin(), r.data.end());
  }
  return p;
}

const char* const PTR_QUESTION = "10.2.0.192.in-addr.arpa";

TEST(DnsAnswer, PtrNamesInAnswerOrder) {
  // The label "10" takes three bytes with its length, so offset 12 + 3 is where the label "2"
  // begins.
  bytes second = {5,   's', 'e',  'c',
                  'o', 'n', 0xC0, 0x0C + 3};  // "secon" and a pointer into the question
  bytes packet = response(PTR_QUESTION, DNS_TYPE_PTR,
                          {{{}, DNS_TYPE_PTR, encoded("first.example")},
                           {{}, DNS_TYPE_PTR, second},
                           {encoded("other.example"), DNS_TYPE_PTR, encoded("not-ours.example")}});
  dns_records got;
  ASSERT_TRUE(read_dns_answer(packet.data(), packet.size(), DNS_TYPE_PTR, &got));
  // The pointer lands on "2.0.192.in-addr.arpa" in the question.
  EXPECT_EQ((std::vector<std::string>{"first.example", "secon.2.0.192.in-addr.arpa"}), got.names);
}

// The address records stand before the aliases that lead to them, and the chain www, mid, real is
// itself listed backwards, so one forward pass following owners would miss 10.0.0.2. REAL against
// real also requires owner names to match regardless of case.
TEST(DnsAnswer, AddressesThroughACnameChainOfAnyOrder) {
  bytes packet = response("www.example", DNS_TYPE_A,
                          {{encoded("real.example"), DNS_TYPE_A, {10, 0, 0, 2}},
                           {encoded("mid.example"), DNS_TYPE_CNAME, encoded("REAL.example")},
                           {{}, DNS_TYPE_CNAME, encoded("mid.example")},
                           {encoded("real.example"), DNS_TYPE_A, {10, 0, 0, 3}},
                           {encoded("stray.example"), DNS_TYPE_A, {10, 0, 0, 9}}});
  dns_records got;
  ASSERT_TRUE(read_dns_answer(packet.data(), packet.size(), DNS_TYPE_A, &got));
  // Addresses are joined in one flat byte string, four bytes each, in packet order; stray.example
  // is not on the chain and adds nothing.
  EXPECT_EQ((bytes{10, 0, 0, 2, 10, 0, 0, 3}), got.addresses);
}

TEST(DnsAnswer, OddBytesInANameAreWrittenAsEscapesSoThatNoneIsLostOrTakenForAnother) {
  // A control byte, a byte above 127, a space, a NUL, a dot and a
  // backslash inside labels.
  bytes packet =
      response(PTR_QUESTION, DNS_TYPE_PTR,
               {{{}, DNS_TYPE_PTR, {6,   'c', 't', 'l', 0x01, 0xE9, ' ', 3,   'a', 0,   'b', 3,
                                    'a', '.', 'b', 2,   '\\', 'x',  4,   't', 'e', 's', 't', 0}}});
  dns_records got;
  ASSERT_TRUE(read_dns_answer(packet.data(), packet.size(), DNS_TYPE_PTR, &got));
  ASSERT_EQ(1u, got.names.size());
  // Escapes are three decimal digits: 0xE9 is \233 and a dot inside a label is \046, which keeps
  // it distinct from the dots between labels.
  EXPECT_EQ(std::string("ctl\\001\\233\\032.a\\000b.a\\046b.\\092x.test"), got.names[0]);
}

TEST(DnsAnswer, MalformedResponses) {
  bytes good = response(PTR_QUESTION, DNS_TYPE_PTR, {{{}, DNS_TYPE_PTR, encoded("a.example")}});
  bytes loop = response(PTR_QUESTION, DNS_TYPE_PTR, {{{}, DNS_TYPE_PTR, {0xC0, 0x00}}});
  // The record's name points at itself: every name read from it loops.
  size_t data_at = loop.size() - 2;
  // A pointer holds a 14-bit offset below its two mark bits. Here the data starts at 53 (12
  // header, 29 question, 12 record fields), giving C0 35.
  loop[data_at] = static_cast<unsigned char>(0xC0 | (data_at >> 8));
  loop[data_at + 1] = static_cast<unsigned char>(data_at);
  bytes label_past_end = good;
  // The encoded "a.example" is the packet's last 11 bytes, so this overwrites its first length
  // byte: the label claims 60 bytes where 10 remain.
  label_past_end[label_past_end.size() - 11] = 60;
  bytes wrong_size_address = response("a.example", DNS_TYPE_A, {{{}, DNS_TYPE_A, {10, 0, 0}}});
  struct {
    const char* what;
    bytes packet;
    size_t cut;  // bytes taken off the end
    int read;
    size_t names, addresses;
  } cases[] = {
      {"whole", good, 0, 1, 1, 0},
      {"cut in the record", good, 3, 0, 0, 0},
      {"header only", bytes(good.begin(), good.begin() + 12), 0, 0, 0, 0},
      {"shorter than a header", bytes(good.begin(), good.begin() + 5), 0, 0, 0, 0},
      {"a pointer loop", loop, 0, 0, 0, 0},
      {"a label past the end", label_past_end, 0, 0, 0, 0},
      // A record of the wrong size is no address, not a malformed answer.
      {"an A record of 3 bytes", wrong_size_address, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    dns_records got;
    bytes packet(c.packet.begin(), c.packet.end() - static_cast<long>(c.cut));
    // The type asked must match the packet's question, and only this case asks for an address.
    int type = c.packet == wrong_size_address ? DNS_TYPE_A : DNS_TYPE_PTR;
    EXPECT_EQ(c.read, read_dns_answer(packet.data(), packet.size(), type, &got)) << c.what;
    // After a refused packet the contents of got are left unchecked.
    if (c.read) {
      EXPECT_EQ(c.names, got.names.size()) << c.what;
      EXPECT_EQ(c.addresses, got.addresses.size()) << c.what;
    }
  }
}

TEST(DnsAnswer, ReverseQuestionNames) {
  struct {
    unsigned char address[4];
    const char* name;
  } v4_cases[] = {
      {{192, 0, 2, 10}, "10.2.0.192.in-addr.arpa"},
      {{0, 0, 0, 0}, "0.0.0.0.in-addr.arpa"},
      {{255, 100, 105, 9}, "9.105.100.255.in-addr.arpa"},  // zeros inside a part stay
  };
  char name[REVERSE_NAME_SIZE];
  for (const auto& c : v4_cases) {
    reverse_question_name(c.address, 4, name);
    EXPECT_STREQ(c.name, name);
  }
  // The bytes not listed are zero. Each byte gives two hex digits, lowest first, so the last byte
  // 0x1f opens the name as "f.1"; the full name is 72 characters and needs 73 bytes in the shared
  // buffer.
  unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 0x1f;
  reverse_question_name(v6, 16, name);
  EXPECT_STREQ("f.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", name);
}

}  // namespace
