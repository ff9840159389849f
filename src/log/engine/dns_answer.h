// The part of a DNS response that a lookup needs, read from its bytes
// alone (no socket, no library), so that it can be tested and fuzzed.
#ifndef REVNAME_LOG_ENGINE_DNS_ANSWER_H_
#define REVNAME_LOG_ENGINE_DNS_ANSWER_H_

#include <cstddef>
#include <string>
#include <vector>

// Record types asked for.
const int DNS_TYPE_A = 1;
const int DNS_TYPE_CNAME = 5;
const int DNS_TYPE_PTR = 12;
const int DNS_TYPE_AAAA = 28;

// What an answer holds for its question: the names of its PTR records in
// answer order (labels joined by '.', a byte of a label that is a dot, a
// backslash, a space or not printable ASCII written \DDD in decimal, as
// master files write it, so that no byte is lost or taken for another), or the bytes
// of its A (4 each) or AAAA (16 each) records, one after the other.
struct dns_records {
  std::vector<std::string> names;
  std::vector<unsigned char> addresses;
};

// Reads the records of `type` (DNS_TYPE_PTR, _A or _AAAA) that answer the
// response's question, following CNAME records from the question's name:
// true when the response is well formed (it may hold no such record), false when
// it is cut short or malformed.
bool read_dns_answer(const unsigned char* packet, size_t length, int type, dns_records* records);

// Writes the name of the reverse question for an address (length 4:
// in-addr.arpa, 16: ip6.arpa) into name, NUL-terminated.
const size_t REVERSE_NAME_SIZE = 80;
void reverse_question_name(const unsigned char* address, int length, char name[REVERSE_NAME_SIZE]);

#endif  // REVNAME_LOG_ENGINE_DNS_ANSWER_H_
