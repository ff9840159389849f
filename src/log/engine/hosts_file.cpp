// The hosts file, in memory.
#include "log/engine/hosts_file.h"

#include "log/text/log_line.h"
#include "net/address_text.h"

#include <cerrno>
#include <cstdio>

namespace {

// Counting '\r' as blank keeps a CRLF line's last name from ending in a carriage return.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

// Only ASCII letters are folded, whatever the locale; "Host" with length 4 gives "host" and a byte
// of value 4, so a name's IPv4 and IPv6 addresses stay under separate keys.
std::string hosts_name_key(const std::string& name, int length) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  key.push_back(static_cast<char>(length));
  return key;
}

void read_hosts_text(const char* text, size_t length, hosts_table* table) {
  size_t at = 0, number = 0;
  std::vector<std::string> words;
  while (at < length) {
    ++number;
    size_t end = at;
    while (end < length && text[end] != '\n')
      ++end;
    size_t line_end = end;
    for (size_t i = at; i < end; ++i) {
      if (text[i] == '#') {
        line_end = i;
        break;
      }
    }
    words.clear();
    for (size_t i = at; i < line_end;) {
      while (i < line_end && is_blank(text[i]))
        ++i;
      size_t start = i;
      while (i < line_end && !is_blank(text[i]))
        ++i;
      if (i > start)
        words.emplace_back(text + start, i - start);
    }
    // Steps over the newline; on a last line without one it gives length + 1, which still ends the
    // loop.
    at = end + 1;
    // Blank and comment-only lines are not bad lines, though number has counted them.
    if (words.empty())
      continue;
    unsigned char address[16];
    int address_length = 0;
    // From here to the end of the loop body, text is the line's first word and hides the
    // parameter.
    const std::string& text = words[0];
    if (parse_strict_ipv4(text.data(), text.size(), address))
      address_length = 4;
    else if (parse_ipv6_text(text.data(), text.size(), address))
      address_length = 16;
    // (an IPv4-mapped address names the IPv4 one, as a log's is asked)
    if (address_length == 16 && ipv4_of_mapped(address, address))
      address_length = 4;
    if (!address_length || words.size() < 2) {
      if (table->bad_lines++ == 0)
        table->first_bad_line = number;
      continue;
    }
    std::string key(reinterpret_cast<const char*>(address), static_cast<size_t>(address_length));
    table->names.emplace(key, words[1]);  // the first line of an address wins
    // Starts at 1 to take the name and its aliases; addresses are joined end to end, so two IPv4
    // lines for one name leave 8 bytes.
    for (size_t i = 1; i < words.size(); ++i) {
      std::vector<unsigned char>& found =
          table->addresses[hosts_name_key(words[i], address_length)];
      found.insert(found.end(), address, address + address_length);
    }
  }
}

bool load_hosts_file(const char* path, hosts_table* table) {
  FILE* file = fopen(path, "rb");
  if (!file)
    return false;
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  // (a folder opens, and its reading fails: errno says why)
  bool read = !ferror(file);
  // Saved before fclose, which may change errno.
  int error = errno;
  fclose(file);
  if (!read) {
    errno = error;
    return false;
  }
  // Parsed only once the whole file is read, so a failure midway adds nothing to the table.
  read_hosts_text(text.data(), text.size(), table);
  return true;
}
