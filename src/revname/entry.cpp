// Chooses the mode from the first argument and brackets it with the start
// and stop of the socket layer.
#include "revname/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/network.h"
#include "os/process.h"
#include "revname/address_file.h"
#include "revname/lookup.h"

namespace {

const int SOCKET_START_ERROR = 187;

// The output could not be written (a full disk, an I/O error): a run that
// lost its results must not say it succeeded.
const int OUTPUT_ERROR = -140;

// Hands what is buffered of the output to the system: 0, or OUTPUT_ERROR
// with a message when some of it could not be written.
int finish_output() {
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout))
    return 0;
  fprintf(stderr, "Unable to write the output: %s\n", strerror(errno ? errno : EIO));
  return OUTPUT_ERROR;
}

int resolve_single_address(char* address) {
  lookup_record record;
  record.address = address;
  int code = resolve_record(&record);
  // The result is left to the end of the process.
  if (char* result = record.result.load(std::memory_order_acquire))
    printf("%s", result);
  return code;
}

}  // namespace

int run_revname(int argc, char** argv) {
  if (argc < 2) {
    const char* program = os_program_path(argv[0]);
    fprintf(stderr, "Syntax: %s [ip-address]\n", program);
    fprintf(stderr, "     or %s @[ip-address-file]", program);
    return -1;
  }
  if (!os_socket_start()) {
    fprintf(stderr, "Internal error [%d] Unable to start winsock", SOCKET_START_ERROR);
    return -188;
  }

  int code;
  if (argv[1][0] == '@') {
    const char* path = argv[1] + 1;
    if (path[0] == '\0' && argc > 2)
      path = argv[2];
    code = resolve_address_file(path);
  } else {
    code = resolve_single_address(argv[1]);
  }

  // A failed write outweighs a success; the failures of the input keep
  // their own codes and messages.
  if (finish_output() != 0 && code >= 0)
    code = OUTPUT_ERROR;
  os_socket_stop();
  return code;
}
