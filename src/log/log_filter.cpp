// The streaming filter of revname-log. Three threads share one window of
// pending lines under one lock: the reader (the calling thread) appends
// lines and queues those whose field is an address, the resolver takes
// the queue, runs the lookup engine and names the lines as their answers
// come, and the writer writes the lines from the head of the window as
// they are done. Every wait blocks; nothing spins.
#include "log_filter.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

// Addresses of one line looked up at most; the ones after them stay.
const size_t MAX_LINE_ADDRESSES = 64;

struct pending_line;
struct line_block;

// One address of a line, and the name its lookup gave.
struct line_address {
  name_request request;  // first, so that a request is its address
  pending_line* line;
  address_span span;
  char* name;  // cleaned, or null when there is none to write
  size_t name_length;
};

struct pending_line {
  char* bytes;  // the line as read, its line end included; once named, as it is written
  size_t length;
  bool bytes_apart;     // bytes is a heap block of its own, not the record's tail
  size_t window_bytes;  // what it counts for in the window: its length as read
  line_address first;   // the first address (most lines have one at most)
  line_address* more;   // the others, on the heap
  int address_count;
  int unanswered;          // addresses still waiting for their answer
  bool named;              // an address was replaced by a name
  bool done;               // set under the window lock
  pending_line* next;      // the following line of the input
  pending_line* next_job;  // the following line waiting for a lookup
  line_block* block;       // where the record is
};

// Lines are made one after the other in blocks of many, and are written
// and let go in the same order, so a block goes when the last of its lines
// is written. A line then costs the allocator nothing; a block of its own
// a line made the reader's allocations and the writer's frees contend for
// the allocator's lock, and that set the pace of lines answered from
// memory.
struct line_block {
  std::atomic<size_t> holders;  // its lines not yet written, and 1 while the reader fills it
  size_t used, size;            // bytes from the block's start
};

const size_t LINE_BLOCK_SIZE = 256 * 1024;
const size_t LINE_ALIGNMENT = alignof(std::max_align_t);

size_t aligned(size_t size) {
  return (size + LINE_ALIGNMENT - 1) / LINE_ALIGNMENT * LINE_ALIGNMENT;
}

// The block the reader makes lines in; the reader's alone.
line_block* filling;

void let_go_of(line_block* block) {
  if (block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
    free(block);
}

// Room for a line record and `bytes` bytes after it, in the block being
// filled or a new one; null when memory ran out.
pending_line* new_line_record(size_t bytes) {
  size_t need = aligned(sizeof(pending_line) + bytes);
  if (!filling || filling->used + need > filling->size) {
    size_t start = aligned(sizeof(line_block));
    size_t size = start + need > LINE_BLOCK_SIZE ? start + need : LINE_BLOCK_SIZE;
    void* memory = malloc(size);
    if (!memory)
      return nullptr;
    if (filling)
      let_go_of(filling);
    filling = new (memory) line_block;
    filling->holders.store(1, std::memory_order_relaxed);
    filling->used = start;
    filling->size = size;
  }
  pending_line* line =
      reinterpret_cast<pending_line*>(reinterpret_cast<char*>(filling) + filling->used);
  filling->used += need;
  filling->holders.fetch_add(1, std::memory_order_relaxed);
  memset(line, 0, sizeof *line);
  line->block = filling;
  return line;
}

line_address* address_of(pending_line* line, int i) {
  return i == 0 ? &line->first : &line->more[i - 1];
}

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
  // For the progress display.
  platform_signal* progress_wake;
  uint64_t lines_read, lines_written;
  bool progress_stop, progress_done;
};

// Lines the writer takes from the window at once at most.
const size_t WRITE_BATCH_LINES = 4096;

// How often the progress display is drawn again.
const int64_t PROGRESS_EVERY_MS = 250;

log_window window;
// What the resolver last saw of its lookups, for the progress display.
std::atomic<int> lookups_in_flight{0};
std::atomic<uint64_t> answered_from_cache{0};
const log_filter_options* settings;
const lookup_engine* engine;
name_service* names;

// Lines the resolver has named (or found no name for), to be marked done
// together under one taking of the lock; the resolver's alone.
pending_line* answered_lines;

// Room for a name to grow into, after a line's bytes in its record: most
// names then take the address's place where it is, with no allocation.
const size_t NAME_ROOM = 64;

// The line's bytes become `named` (a heap block of `length` bytes).
void use_bytes(pending_line* line, char* named, size_t length) {
  if (line->bytes_apart)
    free(line->bytes);
  line->bytes = named;
  line->length = length;
  line->bytes_apart = true;
  line->named = true;
}

// Writes a line's one address's name in its place: where it is when the
// line has room, else in a new block.
void name_one_address(pending_line* line, const address_span& span, const char* name,
                      size_t name_length) {
  size_t after = line->length - span.start - span.length;
  size_t new_length = line->length - span.length + name_length;
  // The record's own bytes have room for its length as read and a name.
  if (!line->bytes_apart && new_length <= line->window_bytes + NAME_ROOM) {
    memmove(line->bytes + span.start + name_length, line->bytes + span.start + span.length, after);
    memcpy(line->bytes + span.start, name, name_length);
    line->length = new_length;
    line->named = true;
    return;
  }
  size_t length = 0;
  char* named =
      replace_field(line->bytes, line->length, span.start, span.length, name, name_length, &length);
  if (named)
    use_bytes(line, named, length);
}

// Writes the names of a line's addresses in their places, once all have
// their answers. No lock held, as only the resolver has the line now.
void name_line(pending_line* line) {
  address_span spans[MAX_LINE_ADDRESSES];
  const char* texts[MAX_LINE_ADDRESSES];
  size_t lengths[MAX_LINE_ADDRESSES];
  bool any = false;
  for (int i = 0; i < line->address_count; ++i) {
    line_address* address = address_of(line, i);
    spans[i] = address->span;
    texts[i] = address->name;
    lengths[i] = address->name_length;
    any = any || address->name;
  }
  if (any) {
    size_t length = 0;
    char* named = replace_spans(line->bytes, line->length, spans, texts, lengths,
                                static_cast<size_t>(line->address_count), &length);
    if (named)
      use_bytes(line, named, length);
  }
  for (int i = 0; i < line->address_count; ++i)
    free(address_of(line, i)->name);
  free(line->more);
  line->more = nullptr;
}

// Marks a line done; wakes the writer when it is the one it waits for.
// Called with the window lock held.
void finish_line(pending_line* line) {
  line->done = true;
  if (line == window.head)
    platform_signal_wake_all(window.head_done);
}

// The line's one address gets its name, cleaned, right away.
void answer_only_address(pending_line* line, const char* found) {
  if (!found)
    return;
  size_t length = strlen(found);
  char small[256];
  char* name = length < sizeof small ? small : static_cast<char*>(malloc(length + 1));
  if (!name)
    return;
  memcpy(name, found, length + 1);
  size_t cleaned = clean_result_text(name);
  if (cleaned > 0)
    name_one_address(line, line->first.span, name, cleaned);
  if (name != small)
    free(name);
}

// Keeps the answer for one address of a line, cleaned (a name that
// cleans to nothing leaves the address as it is); names the line when it
// was the last one waiting.
void line_answered(name_request* request, const char* found) {
  line_address* address = reinterpret_cast<line_address*>(request);
  pending_line* line = address->line;
  if (line->address_count == 1) {
    answer_only_address(line, found);
    line->next_job = answered_lines;
    answered_lines = line;
    return;
  }
  if (found) {
    size_t length = strlen(found);
    char* name = static_cast<char*>(malloc(length + 1));
    if (name) {
      memcpy(name, found, length + 1);
      address->name_length = clean_result_text(name);
      if (address->name_length > 0)
        address->name = name;
      else
        free(name);
    }
  }
  if (--line->unanswered > 0)
    return;
  name_line(line);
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
      // The line may be answered, and handed on, before its last ask.
      int count = in_order->address_count;
      line_address* addresses[MAX_LINE_ADDRESSES];
      for (int i = 0; i < count; ++i)
        addresses[i] = address_of(in_order, i);
      for (int i = 0; i < count; ++i)
        name_service_ask(names, &addresses[i]->request);
      in_order = next;
    }
    publish_answered();
    // With jobs just taken, more may be queued already: look, not wait.
    name_service_run(names, took_jobs ? 0 : -1);
    publish_answered();
    if (settings->progress) {
      name_service_counts counts;
      name_service_get_counts(names, &counts);
      lookups_in_flight.store(name_service_in_flight(names), std::memory_order_relaxed);
      answered_from_cache.store(counts.from_cache, std::memory_order_relaxed);
    }
  }
  // Every line has its answer: the last answers go into the file while
  // the writer writes.
  name_service_close_file(names);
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
    // Every done line from the head on is taken at once, and written
    // with the lock released; the next head may be done by then too.
    pending_line* last = line;
    size_t count = 0;
    for (;;) {
      --window.lines;
      ++window.lines_written;
      window.bytes -= last->window_bytes;
      if (last->named)
        ++window.names;
      ++count;
      if (!last->next || !last->next->done || count == WRITE_BATCH_LINES)
        break;
      last = last->next;
    }
    window.head = last->next;
    if (!window.head)
      window.tail = nullptr;
    last->next = nullptr;
    platform_signal_wake_all(window.room);
    platform_lock_release(window.lock);
    while (line) {
      pending_line* next = line->next;
      fwrite(line->bytes, 1, line->length, stdout);
      if (line->bytes_apart)
        free(line->bytes);
      let_go_of(line->block);
      line = next;
    }
    unflushed = true;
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

// The lines of one read, handed to the window together, so that the
// window's lock is taken and the writer woken once a read rather than
// once a line. The reader's alone.
struct line_batch {
  pending_line* head;
  pending_line* tail;
  size_t lines, bytes;
} batch;

void add_to_batch(pending_line* line) {
  if (batch.tail)
    batch.tail->next = line;
  else
    batch.head = line;
  batch.tail = line;
  ++batch.lines;
  batch.bytes += line->window_bytes;
}

// Hands the batch to the window: waits for room, then appends its lines,
// marks done those with no address and queues the others for the
// resolver, waking it when it sleeps.
void hand_batch() {
  if (!batch.head)
    return;
  platform_lock_acquire(window.lock);
  while (window.lines > 0 && (window.lines + batch.lines > MAX_PENDING_LINES ||
                              window.bytes + batch.bytes > MAX_PENDING_BYTES))
    platform_signal_wait(window.room, window.lock);
  if (window.tail)
    window.tail->next = batch.head;
  else
    window.head = batch.head;
  window.tail = batch.tail;
  window.lines += batch.lines;
  window.lines_read += batch.lines;
  window.bytes += batch.bytes;
  bool jobs = false;
  for (pending_line* line = batch.head; line; line = line->next) {
    if (line->address_count == 0) {
      finish_line(line);
    } else {
      line->next_job = window.jobs;
      window.jobs = line;
      jobs = true;
    }
  }
  bool wake = jobs && window.resolver_waits;
  if (wake)
    window.resolver_waits = false;
  platform_lock_release(window.lock);
  if (wake)
    engine->wake();
  batch = line_batch();
}

// A number with its thousands apart ("1,234,567").
void grouped(uint64_t value, char* text, size_t size) {
  char digits[32];
  int count = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  size_t at = 0;
  for (int i = 0; i < count && at + 2 < size; ++i) {
    if (i > 0 && (count - i) % 3 == 0)
      text[at++] = ',';
    text[at++] = digits[i];
  }
  text[at] = 0;
}

// Draws one line of progress on the error stream a few times a second,
// over the one before, until the end; then clears it.
void progress_thread(void*) {
  int64_t started = platform_clock_ms();
  size_t shown = 0;
  char line[256];
  platform_lock_acquire(window.lock);
  for (;;) {
    platform_signal_wait_ms(window.progress_wake, window.lock, PROGRESS_EVERY_MS);
    if (window.progress_stop)
      break;
    uint64_t read = window.lines_read, written = window.lines_written;
    platform_lock_release(window.lock);
    char numbers[4][32];
    grouped(read, numbers[0], sizeof numbers[0]);
    grouped(written, numbers[1], sizeof numbers[1]);
    grouped(static_cast<uint64_t>(lookups_in_flight.load(std::memory_order_relaxed)), numbers[2],
            sizeof numbers[2]);
    grouped(answered_from_cache.load(std::memory_order_relaxed), numbers[3], sizeof numbers[3]);
    int64_t elapsed = platform_clock_ms() - started;
    uint64_t rate = elapsed > 0 ? written * 1000 / static_cast<uint64_t>(elapsed) : 0;
    char per_second[32];
    grouped(rate, per_second, sizeof per_second);
    int length = snprintf(line, sizeof line,
                          "\rrevname-log: %s lines read, %s written, %s lookups in flight, %s from "
                          "the cache, %s lines/s",
                          numbers[0], numbers[1], numbers[2], numbers[3], per_second);
    size_t drawn = length > 0 ? static_cast<size_t>(length) : 0;
    // Blanks over what is left of a longer line before.
    while (drawn < shown && drawn + 1 < sizeof line)
      line[drawn++] = ' ';
    fwrite(line, 1, drawn, stderr);
    shown = drawn;
    platform_lock_acquire(window.lock);
  }
  platform_lock_release(window.lock);
  if (shown > 0) {
    memset(line + 1, ' ', shown - 1);
    line[0] = line[shown] = '\r';
    fwrite(line, 1, shown + 1, stderr);
  }
  platform_lock_acquire(window.lock);
  window.progress_done = true;
  platform_signal_wake_all(window.finished);
  platform_lock_release(window.lock);
}

// The addresses that a line's text holds, as the options say where to
// look: answers how many spans were found.
size_t find_line_addresses(const char* text, size_t length, address_span* spans) {
  if (settings->anywhere)
    return find_addresses(text, length, spans, MAX_LINE_ADDRESSES);
  size_t start, field_length;
  if (!find_field(text, length, settings->field, &start, &field_length))
    return 0;
  spans[0].start = start;
  spans[0].length = field_length;
  if (parse_strict_ipv4(text + start, field_length, spans[0].address))
    spans[0].address_length = 4;
  else if (parse_ipv6_text(text + start, field_length, spans[0].address))
    spans[0].address_length = 16;
  else
    return 0;
  return 1;
}

// Makes the pending line for the bytes of one input line and hands it on:
// 0 when done, -1 when memory ran out.
int take_line(const char* bytes, size_t length, log_filter_counts* counts) {
  // The record and its bytes together, with room for a name.
  pending_line* line = new_line_record(length + NAME_ROOM);
  if (!line)
    return -1;
  char* copy = reinterpret_cast<char*>(line + 1);
  memcpy(copy, bytes, length);
  line->bytes = copy;
  line->length = length;
  line->window_bytes = length;
  ++counts->lines;
  address_span spans[MAX_LINE_ADDRESSES];
  size_t found = find_line_addresses(copy, line_text_length(copy, length), spans);
  if (found > 1) {
    line->more = static_cast<line_address*>(calloc(found - 1, sizeof(line_address)));
    if (!line->more)
      found = 1;  // no memory for the others: they stay as they are
  }
  line->address_count = static_cast<int>(found);
  line->unanswered = line->address_count;
  for (size_t i = 0; i < found; ++i) {
    line_address* address = address_of(line, static_cast<int>(i));
    address->line = line;
    address->span = spans[i];
    memcpy(address->request.address, spans[i].address, 16);
    address->request.length = spans[i].address_length;
  }
  counts->addresses += found;
  add_to_batch(line);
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
int take_bytes(const char* bytes, size_t count, line_buffer* partial, log_filter_counts* counts) {
  size_t at = 0;
  while (at < count) {
    const char* end = static_cast<const char*>(memchr(bytes + at, '\n', count - at));
    size_t piece = end ? static_cast<size_t>(end - (bytes + at)) + 1 : count - at;
    if (partial->kept == 0 && end) {
      if (take_line(bytes + at, piece, counts) != 0)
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
        if (take_line(partial->bytes, partial->kept, counts) != 0)
          return -1;
        partial->kept = 0;
      }
    }
    at += piece;
  }
  hand_batch();
  return 0;
}

// Reads one input to its end, line by line: 0 when read to its end, 1
// when it could not be opened or read (a message says so), -1 when memory ran out.
int filter_input(const char* path, line_buffer* partial, log_filter_counts* counts) {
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
    if (take_bytes(buffer, static_cast<size_t>(got), partial, counts) != 0) {
      status = -1;
      break;
    }
  }
  // A last line without a line end is a line too.
  if (status >= 0 && partial->kept > 0 && take_line(partial->bytes, partial->kept, counts) != 0)
    status = -1;
  hand_batch();
  platform_close_input(input);
  return status;
}

}  // namespace

int filter_logs(const char* const* paths, int count, const log_filter_options* options,
                log_filter_counts* counts) {
  memset(counts, 0, sizeof *counts);
  settings = options;
  engine = options->engine;
  window.lock = platform_lock_create();
  window.head_done = platform_signal_create();
  window.room = platform_signal_create();
  window.finished = platform_signal_create();
  window.progress_wake = platform_signal_create();
  names = nullptr;
  if (window.lock && engine->start(options->concurrency) == 0) {
    names = name_service_create(engine, options->concurrency, options->verify, line_answered);
    name_service_bound(names, options->memory_cache);
    name_service_keep_names(names, options->cache_days * 24 * 3600 * 1000LL);
  }
  // A cache that cannot be used has been warned of; the log goes on.
  if (names && options->cache_path)
    name_service_use_file(names,
                          cache_file_open(options->cache_path, options->cache_days * 24 * 3600LL),
                          options->now_s);
  if (!window.lock || !window.head_done || !window.room || !window.finished ||
      !window.progress_wake || !names ||
      !platform_start_thread(resolver_thread, nullptr, RESOLVER_STACK_SIZE) ||
      !platform_start_thread(writer_thread, nullptr, WRITER_STACK_SIZE)) {
    fputs("revname-log: cannot start\n", stderr);
    return -1;
  }
  bool progress =
      options->progress && platform_start_thread(progress_thread, nullptr, WRITER_STACK_SIZE);
  static const char* const standard_input[] = {"-"};
  if (count == 0) {
    paths = standard_input;
    count = 1;
  }
  line_buffer partial = {nullptr, 0, 0};
  int status = 0;
  for (int i = 0; i < count; ++i) {
    int read = filter_input(paths[i], &partial, counts);
    if (read < 0) {
      fputs("revname-log: out of memory\n", stderr);
      status = 1;
      break;
    }
    if (read > 0)
      status = 1;
  }
  free(partial.bytes);
  if (filling)
    let_go_of(filling);  // the reader's hold: its lines let it go as they are written
  filling = nullptr;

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
  window.progress_stop = true;
  platform_signal_wake_all(window.progress_wake);
  while (progress && !window.progress_done)
    platform_signal_wait(window.finished, window.lock);
  counts->names = window.names;
  platform_lock_release(window.lock);
  name_service_get_counts(names, &counts->lookups);
  return status;
}
