// Files of our own and the texts of errors, on POSIX.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/files.h"

// A hard link fails when the name exists, so a file that another process
// published meanwhile is never replaced.
os_publish os_publish_file(const char* made, const char* path) {
  if (link(made, path) != 0)
    return errno == EEXIST ? os_publish::name_taken : os_publish::failed;
  unlink(made);
  return os_publish::done;
}

void os_error_text(int error, char* text, size_t size) {
  snprintf(text, size, "%s", strerror(error));
}
