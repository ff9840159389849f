// Threads share the window: the reader (the calling thread) hands lines
// in, the resolvers (one, or one for each engine) name them, and the
// writer writes them; one more draws the progress when asked.
#include "log/filter/log_filter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "log/cache/cache_file.h"
#include "log/filter/log_stats.h"
#include "os/clock.h"
#include "os/streams.h"
#include "os/threads.h"

namespace {

const size_t READ_SIZE = 64 * 1024;

// Stacks of the resolver (c-ares and the system's lookups run on it), of
// the writer and of the progress display.
const size_t RESOLVER_STACK_SIZE = 256 * 1024;
const size_t WRITER_STACK_SIZE = 64 * 1024;

const int64_t MS_A_DAY = 24 * 3600 * 1000LL;

}  // namespace

log_filter::log_filter(const log_filter_options& options, std::vector<lookup_engine*> engines,
                       output_sink* output, window_bounds bounds, void (*output_failed)(),
                       bool (*stop_asked)())
    : options_(options),
      engines_(std::move(engines)),
      output_(output),
      line_window_(bounds, engines_, output_failed, stop_asked),
      reader_({&options_.fields, options_.anywhere, &options_.json, options_.keep_address,
               &options_.skip, &options_.only},
              &store_, &line_window_),
      progress_(stderr) {}

log_filter::~log_filter() {
  if (running_) {
    log_filter_counts ignored;
    finish(&ignored);
  }
}

void log_filter::resolver_thread(void* resolver) {
  static_cast<line_resolver*>(resolver)->run();
}

void log_filter::writer_thread(void* self) {
  log_filter* filter = static_cast<log_filter*>(self);
  filter->line_window_.write_lines(filter->output_);
}

void log_filter::watcher_thread(void* self) {
  static_cast<log_filter*>(self)->watch();
}

// Draws the progress a few times a second, and writes the counts so far
// when they are due or asked for, until the run ends.
void log_filter::watch() {
  const int64_t LOOK_EVERY_MS = 100, DRAW_EVERY_MS = 250;
  const int64_t stats_every_ms = options_.stats_every_s * 1000LL;
  int64_t started = os_clock_ms();
  int64_t next_draw = started, next_stats = started + stats_every_ms;
  window_progress now;
  while (line_window_.wait_progress(LOOK_EVERY_MS, &now)) {
    int64_t clock = os_clock_ms();
    bool asked = options_.stats_asked && options_.stats_asked();
    bool due = stats_every_ms > 0 && clock >= next_stats;
    if (asked || due) {
      if (due)
        next_stats = clock + stats_every_ms;
      progress_.clear();
      log_filter_counts counts;
      counts_so_far(&counts);
      counts.so_far = true;
      counts.lines_written = now.lines_written;
      counts.lookups_in_flight = counts.lookups.in_flight;
      write_log_stats(stderr, counts, options_, static_cast<double>(clock - started) / 1000);
      next_draw = clock;
    }
    if (options_.progress && clock >= next_draw) {
      progress_.draw(now, clock - started);
      next_draw = clock + DRAW_EVERY_MS;
    }
  }
  progress_.clear();
  line_window_.progress_ended();
}

void log_filter::counts_so_far(log_filter_counts* counts) {
  memset(counts, 0, sizeof *counts);
  counts->lines = reader_.lines();
  counts->addresses = reader_.addresses();
  counts->json_passed = reader_.json_passed();
  counts->skipped = reader_.skipped();
  counts->names = line_window_.names_written();
  counts->lookups = line_window_.published_counts();
}

bool log_filter::make_resolvers() {
  size_t count = engines_.size();
  lookup_window_.reset(new (std::nothrow) shared_window(options_.concurrency, options_.fixed_window,
                                                        static_cast<int>(count)));
  if (!lookup_window_ || !lookup_window_->ready())
    return false;
  name_settings settings;
  bool any_name_field = false;
  for (const json_address& rule : options_.json) {
    settings.member_keys.emplace_back();
    if (rule.has_name_field) {
      append_json_key(rule.name_field.keys.back(), &settings.member_keys.back());
      any_name_field = true;
    }
  }
  settings.no_name_text = any_name_field ? options_.no_name_value : nullptr;
  settings.failure_text = any_name_field ? options_.failure_value : nullptr;
  // Each resolver looks up a part of the addresses: a part of the memory
  // and of the rate is its. The cache file is opened once for each, as
  // SQLite lets connections of one process share a file as it does those
  // of several, but only the first reads its header; a file that cannot be
  // used has been warned of by the first.
  bool file_usable = options_.cache_path != nullptr;
  cache_file* first_file = nullptr;
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<line_resolver> resolver(new (std::nothrow) line_resolver(
        &line_window_, static_cast<int>(i), engines_[i], options_.concurrency,
        options_.fixed_window, options_.verify, options_.progress, settings, lookup_window_.get()));
    if (!resolver)
      return false;
    name_service* names = resolver->names();
    names->bound(part_of(options_.memory_cache, count, i));
    names->keep_names(options_.cache_days * MS_A_DAY);
    names->limit_rate(part_of(options_.rate, count, i));
    if (options_.hosts_path)
      names->use_hosts(&hosts_);
    if (file_usable) {
      cache_file* file =
          first_file ? cache_file_open_another(first_file)
                     : cache_file_open(options_.cache_path, options_.cache_days * 24 * 3600LL);
      first_file = first_file ? first_file : file;
      names->use_file(file, options_.now_s);
      file_usable = file != nullptr;
    }
    resolvers_.push_back(std::move(resolver));
  }
  return true;
}

bool log_filter::start() {
  if (options_.hosts_path) {
    if (!load_hosts_file(options_.hosts_path, &hosts_)) {
      fprintf(stderr, "revname-log: cannot read %s: %s\n", options_.hosts_path, strerror(errno));
      return false;
    }
    if (hosts_.bad_lines)
      fprintf(stderr,
              "revname-log: %s:%zu: not a hosts line (ADDRESS NAME [ALIAS...]); %zu such lines "
              "passed over\n",
              options_.hosts_path, hosts_.first_bad_line, hosts_.bad_lines);
  }
  bool ready = line_window_.ready() && !engines_.empty();
  for (size_t i = 0; ready && i < engines_.size(); ++i)
    ready = engines_[i]->start(part_of(options_.concurrency, engines_.size(), i));
  if (!ready || !make_resolvers()) {
    fputs("revname-log: cannot start\n", stderr);
    return false;
  }
  for (; resolvers_running_ < static_cast<int>(resolvers_.size()); ++resolvers_running_) {
    if (!os_start_thread(resolver_thread, resolvers_[resolvers_running_].get(),
                         RESOLVER_STACK_SIZE))
      break;
  }
  bool started = resolvers_running_ == static_cast<int>(resolvers_.size()) &&
                 os_start_thread(writer_thread, this, WRITER_STACK_SIZE);
  if (!started) {
    // The resolvers running end once the input has, with no line; those
    // that could not start are done already.
    for (int i = resolvers_running_; i < static_cast<int>(resolvers_.size()); ++i)
      line_window_.resolving_done();
    line_window_.end_input();
    line_window_.wait_resolving_done();
    fputs("revname-log: cannot start\n", stderr);
    return false;
  }
  running_ = true;
  // (the watcher's stack holds the counts and a line of text)
  bool watched = options_.progress || options_.stats_every_s > 0 || options_.stats_asked;
  progress_running_ = watched && os_start_thread(watcher_thread, this, WRITER_STACK_SIZE);
  return true;
}

read_result log_filter::take(const char* bytes, size_t count) {
  return reader_.take(bytes, count);
}

read_result log_filter::end_input() {
  return reader_.end_input();
}

read_result log_filter::end_file() {
  return reader_.end_file();
}

void log_filter::stop() {
  if (running_)
    line_window_.stop();
}

void log_filter::finish(log_filter_counts* counts) {
  if (running_) {
    line_window_.end_input();
    line_window_.wait_finished();
    line_window_.stop_progress();
    if (progress_running_)
      line_window_.wait_progress_ended();
    running_ = progress_running_ = false;
  }
  // (the resolvers' own counts, not what they published: exact, and there
  // when a resolver could not run)
  counts_so_far(counts);
  counts->lookups = name_service_counts{};
  for (const std::unique_ptr<line_resolver>& resolver : resolvers_)
    add_name_service_counts(&counts->lookups, resolver->names()->counts());
}

namespace {

// How the reading of an input ended.
enum class input_end {
  read,    // to its end
  failed,  // it could not be opened or read (a message says so)
  no_memory,
  stopped,  // a stop was asked, or the output failed
};

// Whether the run should end now: a signal came, or nothing more can be
// written (head has had its lines, less has quit).
bool run_should_stop() {
  return os_stop_asked() || os_output_closed();
}

// Reads one input to its end into the filter; `last`: no other follows.
input_end filter_input(log_filter* filter, const char* path, bool last, std::vector<char>* buffer) {
  const char* shown = path && strcmp(path, "-") != 0 ? path : "(standard input)";
  int input = os_open_input(path);
  if (input < 0) {
    fprintf(stderr, "revname-log: %s: %s\n", shown, os_last_error_text());
    return input_end::failed;
  }
  input_end end = input_end::read;
  read_result result = read_result::ok;
  for (;;) {
    long got = os_read_input(input, buffer->data(), buffer->size());
    if (got == OS_READ_STOPPED) {
      end = input_end::stopped;
      break;
    }
    if (got < 0) {
      fprintf(stderr, "revname-log: %s: %s\n", shown, os_last_error_text());
      end = input_end::failed;
      break;
    }
    if (got == 0)
      break;
    result = filter->take(buffer->data(), static_cast<size_t>(got));
    if (result != read_result::ok)
      break;
  }
  // A last line without a line end is a line too.
  if (result == read_result::ok && end != input_end::stopped)
    result = last ? filter->end_input() : filter->end_file();
  os_close_input(input);
  if (result == read_result::no_memory)
    return input_end::no_memory;
  if (result == read_result::output_failed)
    return input_end::stopped;
  return end;
}

}  // namespace

int filter_logs(const char* const* paths, int count, const log_filter_options& options,
                std::vector<lookup_engine*> engines, log_filter_counts* counts) {
  memset(counts, 0, sizeof *counts);
  stream_output output(stdout);
  // The filter and the answers it holds (millions of records after a long
  // log) are left to the process's end, which takes them back at once,
  // where freeing them one by one would walk them all.
  log_filter* run = new (std::nothrow)
      log_filter(options, std::move(engines), &output, {MAX_PENDING_LINES, MAX_PENDING_BYTES},
                 os_stop_reading, run_should_stop);
  if (!run) {
    fputs("revname-log: cannot start\n", stderr);
    return LOG_CANNOT_START;
  }
  log_filter& filter = *run;
  if (!filter.start())
    return LOG_CANNOT_START;
  static const char* const standard_input[] = {"-"};
  if (count == 0) {
    paths = standard_input;
    count = 1;
  }
  std::vector<char> buffer(READ_SIZE);
  int status = LOG_DONE;
  for (int i = 0; i < count; ++i) {
    input_end end = filter_input(&filter, paths[i], i == count - 1, &buffer);
    if (end == input_end::no_memory) {
      fputs("revname-log: out of memory\n", stderr);
      status = LOG_OUT_OF_MEMORY;
      break;
    }
    if (end == input_end::stopped) {
      // Whatever ends the run, it ends the same way from here.
      filter.stop();
      break;
    }
    if (end == input_end::failed)
      status = LOG_INPUT_FAILED;
  }
  filter.finish(counts);
  int error = filter.output_error();
  // Stopped for an output whose reader had gone before any write failed.
  if (!error && filter.stopped() && !os_stop_signal() && os_output_closed())
    error = EPIPE;
  if (error) {
    // A reader that has gone (head, less quitting) needs no message.
    if (error != EPIPE)
      fprintf(stderr, "revname-log: cannot write the output: %s\n", strerror(error));
    status = LOG_OUTPUT_FAILED;
  }
  if (int signal = os_stop_signal())
    status = 128 + signal;
  return status;
}
