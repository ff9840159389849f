// The form a name must have to be written into a log: what the owner of
// an address block puts in its PTR records is not to be trusted, and a
// space, a quote or a control byte in a name would shift the fields of the
// line or forge a JSON key.
#ifndef REVNAME_LOG_NAMES_HOST_NAME_H_
#define REVNAME_LOG_NAMES_HOST_NAME_H_

#include <cstddef>

// The length of name as it is written (a final dot dropped) when it has
// the form of a host name: labels of ASCII letters, digits, hyphens and
// underscores, 1 to 63 bytes each, at most 253 bytes in all; 0 when not.
size_t host_name_length(const char* name);

#endif  // REVNAME_LOG_NAMES_HOST_NAME_H_
