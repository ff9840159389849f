// A line of progress for a person watching revname-log's error stream:
// lines read and written, lookups in flight, answers from the cache and
// lines a second, drawn over itself a few times a second and cleared at
// the end.
#ifndef REVNAME_LOG_FILTER_PROGRESS_DISPLAY_H_
#define REVNAME_LOG_FILTER_PROGRESS_DISPLAY_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "log/filter/line_window.h"

// A number with its thousands apart ("1,234,567") in text, of size bytes.
void grouped(uint64_t value, char* text, size_t size);

class progress_display {
 public:
  // Draws what `window` shows on `stream` (neither owned).
  progress_display(line_window* window, FILE* stream) : window_(window), stream_(stream) {}

  // The thread's body: draws until the window stops the progress, then
  // clears the line.
  void run();

 private:
  line_window* window_;
  FILE* stream_;
};

#endif  // REVNAME_LOG_FILTER_PROGRESS_DISPLAY_H_
