/*
 * Keeps one status line redrawn in place on a stream, using a carriage return instead of a
 * newline. draw() and clear() share shown_, the count of characters last written with the leading
 * return included, which tells each how much old text to cover.
 */
#include "log/filter/progress_display.h"

#include <cstring>

void grouped(uint64_t value, char* text, size_t size) {
  char digits[32];
  int count = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  size_t at = 0;
  // Each pass may add a comma and a digit, so two places and the final zero must fit; otherwise
  // the number is cut short.
  for (int i = 0; i < count && at + 2 < size; ++i) {
    // For 1234567, count is 7, so commas go in before i = 1 and i = 4.
    if (i > 0 && (count - i) % 3 == 0)
      text[at++] = ',';
    text[at++] = digits[i];
  }
  text[at] = 0;
}

void progress_display::draw(const window_progress& now, int64_t elapsed) {
  char line[256];
  char numbers[5][32];
  grouped(now.lines_read, numbers[0], sizeof numbers[0]);
  grouped(now.lines_written, numbers[1], sizeof numbers[1]);
  grouped(static_cast<uint64_t>(now.lookups_in_flight), numbers[2], sizeof numbers[2]);
  grouped(now.from_cache, numbers[3], sizeof numbers[3]);
  grouped(static_cast<uint64_t>(now.window), numbers[4], sizeof numbers[4]);
  // Milliseconds to lines a second: 5000 lines in 2000 ms give 2500. Zero elapsed time would
  // divide by zero.
  uint64_t rate = elapsed > 0 ? now.lines_written * 1000 / static_cast<uint64_t>(elapsed) : 0;
  char per_second[32];
  grouped(rate, per_second, sizeof per_second);
  int length = snprintf(line, sizeof line,
                        "\rrevname-log: %s lines read, %s written, %s lookups in flight (of %s), "
                        "%s from the cache, %s lines/s",
                        numbers[0], numbers[1], numbers[2], numbers[4], numbers[3], per_second);
  size_t drawn = length > 0 ? static_cast<size_t>(length) : 0;
  // snprintf returns the untruncated length, which may exceed the buffer.
  if (drawn >= sizeof line)
    drawn = sizeof line - 1;
  // Blanks over what is left of a longer line before.
  while (drawn < shown_ && drawn + 1 < sizeof line)
    line[drawn++] = ' ';
  fwrite(line, 1, drawn, stream_);
  fflush(stream_);
  shown_ = drawn;
}

void progress_display::clear() {
  if (shown_ == 0)
    return;
  char line[258];
  memset(line + 1, ' ', shown_ - 1);
  line[0] = line[shown_] = '\r';
  fwrite(line, 1, shown_ + 1, stream_);
  fflush(stream_);
  shown_ = 0;
}
