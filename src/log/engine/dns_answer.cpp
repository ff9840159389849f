// Reads the answer section of a DNS response (RFC 1035, section 4.1).
#include "log/engine/dns_answer.h"

#include <cstdio>
#include <cstring>

namespace {

const size_t HEADER_SIZE = 12;
const size_t MAX_NAME_LENGTH = 255;
// Compression pointers followed at most within one name: more is a loop.
const int MAX_POINTERS = 64;

int read16(const unsigned char* at) {
  return at[0] << 8 | at[1];
}

// Whether a label byte is written as itself: anything but a dot, a
// backslash, a space and the bytes outside printable ASCII.
bool plain_label_byte(unsigned char byte) {
  return byte > 32 && byte < 127 && byte != '.' && byte != '\\';
}

// Reads the name at *offset (compressed or not) into name and moves
// *offset past it: true when done, false when malformed.
bool read_name(const unsigned char* packet, size_t length, size_t* offset, std::string* name) {
  name->clear();
  size_t at = *offset, wire_length = 0;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (at >= length)
      return false;
    unsigned label = packet[at];
    if ((label & 0xC0) == 0xC0) {
      if (at + 1 >= length || ++pointers > MAX_POINTERS)
        return false;
      if (!jumped)
        *offset = at + 2;
      jumped = true;
      at = (label & 0x3F) << 8 | packet[at + 1];
      continue;
    }
    if (label & 0xC0)
      return false;  // the extended label types are not in use
    if (label == 0) {
      if (!jumped)
        *offset = at + 1;
      return true;
    }
    if (at + 1 + label > length)
      return false;
    if (!name->empty())
      name->push_back('.');
    for (unsigned i = 1; i <= label; ++i) {
      unsigned char byte = packet[at + i];
      if (plain_label_byte(byte)) {
        name->push_back(static_cast<char>(byte));
      } else {
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\%03u", byte);
        name->append(escaped, 4);
      }
    }
    wire_length += 1 + label;
    if (wire_length > MAX_NAME_LENGTH)
      return false;
    at += 1 + label;
  }
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y + 32);
    if (x != y)
      return false;
  }
  return true;
}

struct answer_record {
  std::string owner;
  int type;
  size_t data, data_length;  // where its data lies in the packet
};

}  // namespace

bool read_dns_answer(const unsigned char* packet, size_t length, int type, dns_records* records) {
  records->names.clear();
  records->addresses.clear();
  if (length < HEADER_SIZE || read16(packet + 4) != 1)
    return false;
  int answers = read16(packet + 6);
  size_t at = HEADER_SIZE;
  std::string wanted;
  if (!read_name(packet, length, &at, &wanted) || at + 4 > length)
    return false;
  at += 4;
  std::vector<answer_record> section;
  for (int i = 0; i < answers; ++i) {
    answer_record record;
    if (!read_name(packet, length, &at, &record.owner) || at + 10 > length)
      return false;
    record.type = read16(packet + at);
    record.data_length = static_cast<size_t>(read16(packet + at + 8));
    record.data = at + 10;
    at = record.data + record.data_length;
    if (at > length)
      return false;
    if (read16(packet + record.data - 8) == 1)  // class IN
      section.push_back(record);
  }
  // A CNAME moves the question on to its target; the chain is followed in
  // any order of the records, each at most once (a loop ends it).
  for (size_t hops = 0; hops <= section.size(); ++hops) {
    bool moved = false;
    for (const answer_record& record : section) {
      if (record.type == DNS_TYPE_CNAME && same_name(record.owner, wanted)) {
        size_t data = record.data;
        std::string target;
        if (!read_name(packet, length, &data, &target))
          return false;
        wanted = target;
        moved = true;
        break;
      }
    }
    if (!moved)
      break;
  }
  size_t address_size = type == DNS_TYPE_A ? 4 : 16;
  for (const answer_record& record : section) {
    if (record.type != type || !same_name(record.owner, wanted))
      continue;
    if (type == DNS_TYPE_PTR) {
      size_t data = record.data;
      std::string name;
      if (!read_name(packet, length, &data, &name))
        return false;
      records->names.push_back(name);
    } else if (record.data_length == address_size) {
      records->addresses.insert(records->addresses.end(), packet + record.data,
                                packet + record.data + address_size);
    }
  }
  return true;
}

void reverse_question_name(const unsigned char* address, int length, char name[REVERSE_NAME_SIZE]) {
  if (length == 4) {
    snprintf(name, REVERSE_NAME_SIZE, "%u.%u.%u.%u.in-addr.arpa", address[3], address[2],
             address[1], address[0]);
    return;
  }
  static const char digits[] = "0123456789abcdef";
  char* at = name;
  for (int i = 15; i >= 0; --i) {
    *at++ = digits[address[i] & 15];
    *at++ = '.';
    *at++ = digits[address[i] >> 4];
    *at++ = '.';
  }
  memcpy(at, "ip6.arpa", 9);
}
