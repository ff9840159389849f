// Address-file mode: resolve every line of a file and print one line per
// record, in file order, each as soon as it and all before it are done.
#ifndef REVNAME_REVNAME_ADDRESS_FILE_H_
#define REVNAME_REVNAME_ADDRESS_FILE_H_

struct byte_source;
struct lookup_record;

// Reads every piece of source into a new list at *first (null when there
// is none): 0 when the bytes were read to their end, -1 when a read error
// stopped reading, -2 when memory ran out. The pieces read before a
// failure stay in the list either way.
int read_address_list(byte_source* source, lookup_record** first);

// Frees a record with its texts.
void release_record(lookup_record* record);

// Resolves and prints the file at path: 0 when every record was printed,
// -137 when the file cannot be opened, -138 when reading it failed part
// way and -139 when memory ran out while reading (what was read is
// printed in both cases).
int resolve_address_file(const char* path);

#endif  // REVNAME_REVNAME_ADDRESS_FILE_H_
