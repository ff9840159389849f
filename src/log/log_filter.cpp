// The streaming filter of revname-log. Three threads share one window of
// pending lines under one lock: the reader (the calling thread) appends
// lines and queues those whose field is an address, the resolver takes
// the queue, runs the lookup engine and names the lines as their answers
// come, and the writer writes the lines from the head of the window as
// they are done. Every wait blocks; nothing spins.
#include "log_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log_line.h"
#include "lookup/lookup.h"
#include "platform/platform.h"
#include "services/name_service.h"

namespace {

const size_t READ_SIZE = 64 * 1024;

// Stacks of the resolver (c-ares and the system's lookups run on it) and
// of the writer.
const size_t RESOLVER_STACK_SIZE = 256 * 1024;
const size_t WRITER_STACK_SIZE = 64 * 1024;

struct pending_line {
  name_request request;  // first, so that a request is its line
  char* bytes;  // the line as read, its line end included; once named, as it is written
  size_t length;
  size_t window_bytes;  // what it counts for in the window: its length as read
  size_t field_start, field_length;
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
  platform_signal* finished;   // the reader waits for the writer's and the resolver's end
  pending_line* head;
  pending_line* tail;
  pending_line* jobs;  // lines for the resolver, newest first
  size_t lines, bytes;
  bool resolver_waits;  // the resolver may be waiting in the engine: wake it for jobs
  bool reading_done, resolving_done, writing_done;
  uint64_t names;
};

log_window window;
const lookup_engine* engine;
name_service* names;

// Lines the resolver has named (or found no name for), to be marked done
// together under one taking of the lock; the resolver's alone.
pending_line* answered_lines;

// Puts the answer for a line's address (a name, or null) in place of its
// field, cleaned; a name that cleans to nothing leaves the line as it is.
// No lock held, as only the resolver has the line now.
void name_line(pending_line* line, const char* found) {
  // Cleaned in a copy; names from DNS fit the buffer, longer ones from
  // elsewhere go to the heap.
  char buffer[512];
  char* name = nullptr;
  if (found) {
    size_t length = strlen(found);
    name = length < sizeof buffer ? buffer : static_cast<char*>(malloc(length + 1));
    if (name)
      memcpy(name, found, length + 1);
  }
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
  if (name != buffer)
    free(name);
}

// Marks a line done; wakes the writer when it is the one it waits for.
// Called with the window lock held.
void finish_line(pending_line* line) {
  line->done = true;
  if (line == window.head)
    platform_signal_wake_all(window.head_done);
}

void line_answered(name_request* request, const char* name) {
  pending_line* line = reinterpret_cast<pending_line*>(request);
  name_line(line, name);
  line->next_job = answered_lines;
  answered_lines = line;
}

// Marks the lines answered since the last call done.
void publish_answered() {
  if (!answered_lines)
    return;
  platform_lock_acquire(window.lock);
  for (pending_line* line = answered_lines; line; line = line->next_job)
    finish_line(line);
  platform_lock_release(window.lock);
  answered_lines = nullptr;
}

// Takes the lines that the reader queues, in input order, asks the name
// service for each, and runs the engine until the input has ended and
// every line has its answer.
void resolver_thread(void*) {
  for (;;) {
    platform_lock_acquire(window.lock);
    pending_line* jobs = window.jobs;
    window.jobs = nullptr;
    bool ended = window.reading_done;
    window.resolver_waits = !jobs && !ended;
    platform_lock_release(window.lock);
    if (!jobs && ended && !name_service_busy(names))
      break;
    bool took_jobs = jobs != nullptr;
    pending_line* in_order = nullptr;
    while (jobs) {
      pending_line* next = jobs->next_job;
      jobs->next_job = in_order;
      in_order = jobs;
      jobs = next;
    }
    while (in_order) {
      pending_line* next = in_order->next_job;
      name_service_ask(names, &in_order->request);
      in_order = next;
    }
    publish_answered();
    // With jobs just taken, more may be queued already: look, not wait.
    name_service_run(names, took_jobs ? 0 : -1);
    publish_answered();
  }
  platform_lock_acquire(window.lock);
  window.resolving_done = true;
  platform_signal_wake_all(window.finished);
  platform_lock_release(window.lock);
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
// it needs a lookup, queues it for the resolver.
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
  line->next_job = window.jobs;
  window.jobs = line;
  bool wake = window.resolver_waits;
  window.resolver_waits = false;
  platform_lock_release(window.lock);
  if (wake)
    engine->wake();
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
    if (parse_strict_ipv4(text, line->field_length, line->request.address))
      line->address_length = 4;
    else if (platform_parse_ipv6(text, line->field_length, line->request.address))
      line->address_length = 16;
  }
  if (line->address_length) {
    ++counts->addresses;
    line->request.length = line->address_length;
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

int filter_logs(const char* const* paths, int count, const log_filter_options* options,
                log_filter_counts* counts) {
  memset(counts, 0, sizeof *counts);
  engine = options->engine;
  window.lock = platform_lock_create();
  window.head_done = platform_signal_create();
  window.room = platform_signal_create();
  window.finished = platform_signal_create();
  if (!window.lock || !window.head_done || !window.room || !window.finished ||
      engine->start(options->concurrency) != 0 ||
      !(names = name_service_create(engine, options->concurrency, options->verify, line_answered)) ||
      !platform_start_thread(resolver_thread, nullptr, RESOLVER_STACK_SIZE) ||
      !platform_start_thread(writer_thread, nullptr, WRITER_STACK_SIZE)) {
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
    int read = filter_input(paths[i], options->field, &partial, counts);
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
  bool wake = window.resolver_waits;
  window.resolver_waits = false;
  platform_signal_wake_all(window.head_done);
  platform_lock_release(window.lock);
  if (wake)
    engine->wake();
  platform_lock_acquire(window.lock);
  while (!window.writing_done || !window.resolving_done)
    platform_signal_wait(window.finished, window.lock);
  counts->names = window.names;
  platform_lock_release(window.lock);
  name_service_get_counts(names, &counts->lookups);
  return status;
}
