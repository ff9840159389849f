// What the system's resolver alone costs on a file of addresses: 256
// threads, all made before the first lookup, take the lines in turn and
// call gethostbyaddr_r, with no answer cache, no deadline and no waiting
// loops. The benchmark runs it beside revname as the floor that revname's
// own figures stand on. Prints, once all are done and in the file's
// order, each line's name or the line itself.
//
//   resolver_floor FILE
#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/network.h"

namespace {

const int THREADS = 256;

std::vector<std::string> lines;
std::vector<std::string> answers;
std::atomic<size_t> next_line{0};

void look_up_lines() {
  std::vector<char> buffer(64 * 1024);
  for (size_t i; (i = next_line.fetch_add(1)) < lines.size();) {
    in_addr address;
    answers[i] = lines[i];
    if (inet_pton(AF_INET, lines[i].c_str(), &address) != 1)
      continue;
    hostent entry;
    hostent* found = nullptr;
    int error = 0;
    if (gethostbyaddr_r(&address, sizeof address, AF_INET, &entry, buffer.data(), buffer.size(),
                        &found, &error) == 0 &&
        found && found->h_name)
      answers[i] = found->h_name;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: resolver_floor FILE\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  answers.resize(lines.size());
  // Only for what revname's start does to the process (the limit and the
  // table of open files); the lookups below are the system's own.
  os_socket_start();
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back(look_up_lines);
  for (auto& thread : threads)
    thread.join();
  for (const auto& answer : answers)
    printf("%s\n", answer.c_str());
  return 0;
}
