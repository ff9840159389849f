// A line of progress for a person watching revname-log's error stream:
// lines read and written, lookups in flight, answers from the cache and
// lines a second, drawn over itself a few times a second, cleared before
// other text and at the end.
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
  // Draws on `stream` (not owned) what a line window shows.
  explicit progress_display(FILE* stream) : stream_(stream) {}

  // Draws the line for `now`, `elapsed_ms` into the run, over the last.
  void draw(const window_progress& now, int64_t elapsed_ms);

  // Clears the line drawn, if any (before other text or at the end).
  void clear();

 private:
  FILE* stream_;
  size_t shown_ = 0;  // the length of the line drawn
};

#endif  // REVNAME_LOG_FILTER_PROGRESS_DISPLAY_H_
