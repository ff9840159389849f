// The hosts file as revname-log's c-ares engine reads it, once.
#include "log/engine/hosts_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string key_of(const unsigned char* address, size_t length) {
  return std::string(reinterpret_cast<const char*>(address), length);
}

TEST(HostsFile, NamesAndAddressesByLine) {
  const char text[] =
      "127.0.0.1\tlocalhost\n"
      "# a comment line\n"
      "10.1.1.1 first.test alias # a comment after the names\n"
      "10.1.1.1 second.test\n"      // the first line of an address gives its name
      "10.1.1.2 First.TEST\r\n"     // a second address of a name, CR LF, other case
      "not-an-address name.test\n"  // passed over
      "10.1.1.3\n"                  // an address with no name: passed over
      "::1 localhost ip6-localhost\n"
      "::ffff:10.1.1.5 mapped.test\n"  // an IPv4-mapped address names the IPv4 one
      "10.1.1.4 last.test";            // no line end
  hosts_table table;
  read_hosts_text(text, strlen(text), &table);
  const unsigned char first[4] = {10, 1, 1, 1}, third[4] = {10, 1, 1, 3}, last[4] = {10, 1, 1, 4};
  unsigned char loopback6[16] = {};
  loopback6[15] = 1;
  EXPECT_EQ("first.test", table.names[key_of(first, 4)]);
  EXPECT_EQ(0u, table.names.count(key_of(third, 4)));
  EXPECT_EQ("last.test", table.names[key_of(last, 4)]);
  EXPECT_EQ("localhost", table.names[key_of(loopback6, 16)]);
  const unsigned char mapped[4] = {10, 1, 1, 5};
  EXPECT_EQ("mapped.test", table.names[key_of(mapped, 4)]);
  // Every address once, and the lines passed over counted from the first.
  EXPECT_EQ(6u, table.names.size());
  EXPECT_EQ(2u, table.bad_lines);
  EXPECT_EQ(6u, table.first_bad_line);
  EXPECT_EQ((std::vector<unsigned char>{10, 1, 1, 1, 10, 1, 1, 2}),
            table.addresses[hosts_name_key("FIRST.test", 4)]);
  EXPECT_EQ((std::vector<unsigned char>{10, 1, 1, 1}), table.addresses[hosts_name_key("alias", 4)]);
  EXPECT_EQ(0u, table.addresses.count(hosts_name_key("name.test", 4)));
  // A name's IPv4 and IPv6 addresses are apart.
  EXPECT_EQ((std::vector<unsigned char>{127, 0, 0, 1}),
            table.addresses[hosts_name_key("localhost", 4)]);
  EXPECT_EQ(16u, table.addresses[hosts_name_key("localhost", 16)].size());
}

TEST(HostsFile, AFileThatCannotBeReadIsAnEmptyTable) {
  for (const char* path : {"/nonexistent/hosts", "/"}) {  // (a folder opens, and fails to read)
    hosts_table table;
    EXPECT_FALSE(load_hosts_file(path, &table)) << path;
    EXPECT_TRUE(table.names.empty());
  }
}

}  // namespace
