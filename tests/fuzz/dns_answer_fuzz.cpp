// Feeds arbitrary bytes to the reader of DNS answers as an answer to each
// kind of question: it must never read outside the packet, loop for ever,
// give a name longer than DNS allows (255 bytes, each written as at most
// four: \DDD) or with a byte that is not printable ASCII, or an address of
// the wrong size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "log/engine/dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int types[] = {DNS_TYPE_PTR, DNS_TYPE_A, DNS_TYPE_AAAA};
  for (int type : types) {
    dns_records records;
    if (!read_dns_answer(data, size, type, &records))
      continue;
    for (const std::string& name : records.names) {
      if (name.size() > 4 * 255)
        abort();
      for (char c : name) {
        if (c <= ' ' || c > '~')
          abort();
      }
    }
    if (records.addresses.size() % (type == DNS_TYPE_A ? 4 : 16) != 0)
      abort();
    if (type != DNS_TYPE_PTR && !records.names.empty())
      abort();
  }
  return 0;
}
