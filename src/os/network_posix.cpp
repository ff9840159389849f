// The socket layer of POSIX: nothing to start, but room for the files of many sockets.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "os/network.h"

namespace {

// Files a run may hold open at once: a socket for each of 256 lookups in
// flight and of 256 abandoned ones, and a few of its own.
const rlim_t FILES_NEEDED = 2 * 256 + 64;

// Makes the process's table of open files large enough for descriptor
// `highest` now, while the process has a single thread. Grown later, when
// hundreds of lookups open sockets at once, each growth of the table makes
// the threads that open files meanwhile wait for the kernel to be sure no
// other thread still reads the old table, several times over in the first
// answers of a run (bench/README.md has how long).
void grow_file_table(int highest) {
  int any = open("/", O_RDONLY | O_CLOEXEC);
  if (any < 0)
    return;
  int high = fcntl(any, F_DUPFD_CLOEXEC, highest);
  if (high >= 0)
    close(high);
  close(any);
}

}  // namespace

bool os_socket_start() {
  // A stalled lookup keeps its socket open after its caller went on, so
  // make sure the limit on open files leaves room for them.
  rlim_t usable = FILES_NEEDED;
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < FILES_NEEDED && files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        files = raised;
    }
    if (files.rlim_cur < usable)
      usable = files.rlim_cur;
  }
  grow_file_table(static_cast<int>(usable) - 1);
  return true;
}

void os_socket_stop() {}

long os_receive_buffer_granted(long asked) {
  // Linux caps what is asked at net.core.rmem_max, then doubles it for its
  // own bookkeeping.
  long largest = 0;
  FILE* file = fopen("/proc/sys/net/core/rmem_max", "r");
  if (file) {
    if (fscanf(file, "%ld", &largest) != 1)
      largest = 0;
    fclose(file);
  }
  return largest > 0 ? 2 * (asked < largest ? asked : largest) : 0;
}
