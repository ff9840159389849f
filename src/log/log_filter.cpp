// The streaming filter of revname-log. Three kinds of thread share one
// window of pending lines under one lock: the reader (the calling thread)
// appends lines, lookup threads fill in the names of those that need a
// lookup, and the writer writes the lines from the head of the window as
// they are done. Every wait blocks on a signal; nothing spins.
#include "log_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log_line.h"
#include "lookup/lookup.h"
#include "platform/platform.h"

namespace {

const size_t READ_SIZE = 64 * 1024;

struct pending_line {
  char* bytes;  // the line as read, its line end included; once named, as it is written
  size_t length;
  size_t window_bytes;  // what it counts for in the window: its length as read
  size_t field_start, field_length;
  unsigned char address[16];
  int address_length;      // 4 or 16 when the field is an address, else 0
  bool named;              // its field was replaced by a name
  bool done;               // set under the window lock
  pending_line* next;      // the following line of the input
  pending_line* next_job;  // the following line waiting for a lookup
};

struct log_window {
  platform_lock* lock;
  platform_signal* head_done;  // the writer waits for the head line
  platform_signal* room;       // the reader waits for room in the window
  platform_signal* work;       // idle lookup threads wait for a job
  platform_signal* finished;   // the reader waits for the writer's end
  pending_line* head;
  pending_line* tail;
  pending_line* jobs;
  pending_line* last_job;
  size_t lines, bytes;
  int threads, idle_threads;
  bool reading_done, writing_done;
  uint64_t names;
};

log_window window;

// Puts the answer for a line's address (a heap name, or null) in place
// of its field, cleaned; a name that cleans to nothing leaves the line as
// it is. Takes name; no lock held, as only one thread has the line now.
void name_line(pending_line* line, char* name) {
  size_t name_length = name ? clean_result_text(name) : 0;
  if (name_length > 0) {
    size_t length = 0;
    char* named = replace_field(line->bytes, line->length, line->field_start, line->field_length,
                                name, name_length, &length);
    if (named) {
      free(line->bytes);
      line->bytes = named;
      line->length = length;
      line->named = true;
    }
  }
  free(name);
}

// Looks a line's address up and names the line; no lock held.
void look_up(pending_line* line) {
  name_line(line, line->address_length == 4 ? platform_reverse_lookup(line->address)
                                            : platform_reverse_lookup6(line->address));
}

// Marks a line done; wakes the writer when it is the one it waits for.
// Called with the window lock held.
void finish_line(pending_line* line) {
  line->done = true;
  if (line == window.head)
    platform_signal_wake_all(window.head_done);
}

void lookup_thread(void*) {
  platform_lock_acquire(window.lock);
  for (;;) {
    while (!window.jobs) {
      ++window.idle_threads;
      platform_signal_wait(window.work, window.lock);
      --window.idle_threads;
    }
    pending_line* line = window.jobs;
    window.jobs = line->next_job;
    if (!window.jobs)
      window.last_job = nullptr;
    platform_lock_release(window.lock);
    look_up(line);
    platform_lock_acquire(window.lock);
    finish_line(line);
  }
}

// Writes the lines in order as they are done, flushing whenever it has to
// wait, so that a line reaches a pipe or a terminal as soon as it can.
void writer_thread(void*) {
  bool unflushed = false;
  platform_lock_acquire(window.lock);
  for (;;) {
    pending_line* line = window.head;
    if (!line || !line->done) {
      if (!line && window.reading_done)
        break;
      if (unflushed) {
        platform_lock_release(window.lock);
        fflush(stdout);
        unflushed = false;
        platform_lock_acquire(window.lock);
        continue;
      }
      platform_signal_wait(window.head_done, window.lock);
      continue;
    }
    window.head = line->next;
    if (!window.head)
      window.tail = nullptr;
    --window.lines;
    window.bytes -= line->window_bytes;
    if (line->named)
      ++window.names;
    platform_signal_wake_all(window.room);
    // The next head may be done already; the loop looks at it.
    platform_lock_release(window.lock);
    fwrite(line->bytes, 1, line->length, stdout);
    unflushed = true;
    free(line->bytes);
    free(line);
    platform_lock_acquire(window.lock);
  }
  // Flushed before the reader hears of the end: the process's exit
  // flushes the standard output too, and must not meet this flush.
  platform_lock_release(window.lock);
  fflush(stdout);
  platform_lock_acquire(window.lock);
  window.writing_done = true;
  platform_signal_wake_all(window.finished);
  platform_lock_release(window.lock);
}

// Hands a line to the window: waits for room, then appends it and, when
// it needs a lookup, queues it for a lookup thread (starting one if none
// is idle and fewer than MAX_LOG_LOOKUPS run).
void append_line(pending_line* line, bool needs_lookup) {
  platform_lock_acquire(window.lock);
  while (window.lines >= MAX_PENDING_LINES ||
         (window.lines > 0 && window.bytes + line->window_bytes > MAX_PENDING_BYTES))
    platform_signal_wait(window.room, window.lock);
  if (window.tail)
    window.tail->next = line;
  else
    window.head = line;
  window.tail = line;
  ++window.lines;
  window.bytes += line->window_bytes;
  if (!needs_lookup) {
    finish_line(line);
    platform_lock_release(window.lock);
    return;
  }
  if (window.last_job)
    window.last_job->next_job = line;
  else
    window.jobs = line;
  window.last_job = line;
  bool start = window.idle_threads == 0 && window.threads < MAX_LOG_LOOKUPS;
  if (start)
    ++window.threads;
  platform_signal_wake_all(window.work);
  platform_lock_release(window.lock);
  if (start && !platform_start_thread(lookup_thread, nullptr, WORKER_STACK_SIZE)) {
    platform_lock_acquire(window.lock);
    --window.threads;
    // With no lookup thread at all, the reader looks the line up itself.
    if (window.threads == 0 && window.jobs == line && !line->next_job) {
      window.jobs = window.last_job = nullptr;
      platform_lock_release(window.lock);
      look_up(line);
      platform_lock_acquire(window.lock);
      finish_line(line);
    }
    platform_lock_release(window.lock);
  }
}

// Makes the pending line for the bytes of one input line and hands it on:
// 0 when done, -1 when memory ran out.
int take_line(const char* bytes, size_t length, int field, log_filter_counts* counts) {
  pending_line* line = static_cast<pending_line*>(calloc(1, sizeof(pending_line)));
  char* copy = static_cast<char*>(malloc(length ? length : 1));
  if (!line || !copy) {
    free(line);
    free(copy);
    return -1;
  }
  memcpy(copy, bytes, length);
  line->bytes = copy;
  line->length = length;
  line->window_bytes = length;
  ++counts->lines;
  bool needs_lookup = false;
  size_t text_length = line_text_length(copy, length);
  if (find_field(copy, text_length, field, &line->field_start, &line->field_length)) {
    const char* text = copy + line->field_start;
    if (parse_strict_ipv4(text, line->field_length, line->address))
      line->address_length = 4;
    else if (platform_parse_ipv6(text, line->field_length, line->address))
      line->address_length = 16;
  }
  if (line->address_length) {
    ++counts->addresses;
    // A known answer needs no thread: most lines of a log are repeats.
    char* name = nullptr;
    if (platform_cached_reverse_lookup(line->address, line->address_length, &name))
      name_line(line, name);
    else
      needs_lookup = true;
  }
  append_line(line, needs_lookup);
  return 0;
}

// An unfinished line, carried from one read to the next.
struct line_buffer {
  char* bytes;
  size_t size;  // allocated
  size_t kept;  // used
};

// Splits the bytes of one read into lines and hands on each complete one,
// keeping the rest in partial: 0 when done, -1 when memory ran out.
int take_bytes(const char* bytes, size_t count, int field, line_buffer* partial,
               log_filter_counts* counts) {
  size_t at = 0;
  while (at < count) {
    const char* end = static_cast<const char*>(memchr(bytes + at, '\n', count - at));
    size_t piece = end ? static_cast<size_t>(end - (bytes + at)) + 1 : count - at;
    if (partial->kept == 0 && end) {
      if (take_line(bytes + at, piece, field, counts) != 0)
        return -1;
    } else {
      if (partial->kept + piece > partial->size) {
        size_t size = (partial->kept + piece) * 2;
        char* larger = static_cast<char*>(realloc(partial->bytes, size));
        if (!larger)
          return -1;
        partial->bytes = larger;
        partial->size = size;
      }
      memcpy(partial->bytes + partial->kept, bytes + at, piece);
      partial->kept += piece;
      if (end) {
        if (take_line(partial->bytes, partial->kept, field, counts) != 0)
          return -1;
        partial->kept = 0;
      }
    }
    at += piece;
  }
  return 0;
}

// Reads one input to its end, line by line: 0 when read to its end, 1
// when it could not be opened or read (a message says so), -1 when memory ran out.
int filter_input(const char* path, int field, line_buffer* partial, log_filter_counts* counts) {
  const char* shown = path && strcmp(path, "-") != 0 ? path : "(standard input)";
  int input = platform_open_input(path);
  if (input < 0) {
    fprintf(stderr, "revname-log: %s: %s\n", shown, platform_error_text());
    return 1;
  }
  static char buffer[READ_SIZE];
  partial->kept = 0;
  int status = 0;
  for (;;) {
    long got = platform_read_input(input, buffer, sizeof buffer);
    if (got < 0) {
      fprintf(stderr, "revname-log: %s: %s\n", shown, platform_error_text());
      status = 1;
      break;
    }
    if (got == 0)
      break;
    if (take_bytes(buffer, static_cast<size_t>(got), field, partial, counts) != 0) {
      status = -1;
      break;
    }
  }
  // A last line without a line end is a line too.
  if (status >= 0 && partial->kept > 0 &&
      take_line(partial->bytes, partial->kept, field, counts) != 0)
    status = -1;
  platform_close_input(input);
  return status;
}

}  // namespace

int filter_logs(const char* const* paths, int count, int field, log_filter_counts* counts) {
  memset(counts, 0, sizeof *counts);
  window.lock = platform_lock_create();
  window.head_done = platform_signal_create();
  window.room = platform_signal_create();
  window.work = platform_signal_create();
  window.finished = platform_signal_create();
  if (!window.lock || !window.head_done || !window.room || !window.work || !window.finished ||
      !platform_start_thread(writer_thread, nullptr, WORKER_STACK_SIZE)) {
    fputs("revname-log: cannot start\n", stderr);
    return -1;
  }
  static const char* const standard_input[] = {"-"};
  if (count == 0) {
    paths = standard_input;
    count = 1;
  }
  line_buffer partial = {nullptr, 0, 0};
  int status = 0;
  for (int i = 0; i < count; ++i) {
    int read = filter_input(paths[i], field, &partial, counts);
    if (read < 0) {
      fputs("revname-log: out of memory\n", stderr);
      status = 1;
      break;
    }
    if (read > 0)
      status = 1;
  }
  free(partial.bytes);

  platform_lock_acquire(window.lock);
  window.reading_done = true;
  platform_signal_wake_all(window.head_done);
  while (!window.writing_done)
    platform_signal_wait(window.finished, window.lock);
  counts->names = window.names;
  platform_lock_release(window.lock);
  return status;
}
