// revname: prints the host name of an IPv4 address, or of every address
// in a file given as @FILE.
#include "os/streams.h"
#include "revname/entry.h"

int main(int argc, char** argv) {
  os_setup_streams();
  return run_revname(argc, argv);
}
