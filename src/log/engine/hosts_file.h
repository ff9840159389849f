// The hosts file, read once: lookups through it cost no system call,
// where reading it again for every lookup (as the C library and c-ares
// do) costs five.
#ifndef REVNAME_LOG_ENGINE_HOSTS_FILE_H_
#define REVNAME_LOG_ENGINE_HOSTS_FILE_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

struct hosts_table {
  // By address bytes: the first name of the first line with the address.
  std::unordered_map<std::string, std::string> names;
  // By a name or alias in lower case and the address length (one byte
  // after it): the addresses of every line that has it, in file order.
  std::unordered_map<std::string, std::vector<unsigned char>> addresses;
  // Lines with words that are not ADDRESS NAME [ALIAS...], and the number
  // of the first (from 1).
  size_t bad_lines = 0, first_bad_line = 0;
};

// Reads the lines of a hosts file ("ADDRESS NAME [ALIAS...]", '#' to the
// end of a line is a comment) into the table; lines whose first word is
// no address are passed over.
void read_hosts_text(const char* text, size_t length, hosts_table* table);

// Reads the file at path into the table: true when read, false when it could not
// be (the table stays empty, as with an empty file).
bool load_hosts_file(const char* path, hosts_table* table);

// The table's key for a name: lower case, with the address length after it.
std::string hosts_name_key(const std::string& name, int length);

#endif  // REVNAME_LOG_ENGINE_HOSTS_FILE_H_
