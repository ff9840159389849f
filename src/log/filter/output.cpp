#include "log/filter/output.h"

#include <cerrno>

namespace {

// errno of a stream call that failed; EIO when the C library set none.
int failure_of_stream() {
  return errno ? errno : EIO;
}

}  // namespace

bool stream_output::write(const char* bytes, size_t length) {
  if (error_)
    return false;
  errno = 0;
  if (fwrite(bytes, 1, length, stream_) != length) {
    error_ = failure_of_stream();
    return false;
  }
  return true;
}

bool stream_output::flush() {
  if (error_)
    return false;
  errno = 0;
  if (fflush(stream_) != 0) {
    error_ = failure_of_stream();
    return false;
  }
  return true;
}
