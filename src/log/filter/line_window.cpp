#include "log/filter/line_window.h"

#include "os/clock.h"

namespace {

// Lines the writer takes from the window at once at most.
const size_t WRITE_BATCH_LINES = 4096;

// How often the reader and wait_finished look whether a stop was asked
// while they wait: a signal handler can wake no condition variable.
const int64_t STOP_LOOK_MS = 50;

}  // namespace

int line_window::resolver_of(const unsigned char* address, int length) const {
  if (resolver_count_ <= 1)
    return 0;
  uint64_t hash = keyed_hash(resolver_key_, address, static_cast<size_t>(length));
  return static_cast<int>(((hash >> 32) * static_cast<uint64_t>(resolver_count_)) >> 32);
}

void line_batch::add(pending_line* line) {
  if (tail)
    tail->next = line;
  else
    head = line;
  tail = line;
  ++lines;
  bytes += line->window_bytes;
}

line_window::line_window(window_bounds bounds, std::vector<lookup_engine*> engines,
                         void (*output_failed)(), bool (*stop_asked)())
    : bounds_(bounds),
      resolver_count_(static_cast<int>(engines.size())),
      resolver_key_(random_hash_key()),
      resolvers_(new resolver_jobs[engines.size()]),
      lock_(os_lock_create()),
      head_done_(os_condition_create()),
      room_(os_condition_create()),
      finished_(os_condition_create()),
      progress_wake_(os_condition_create()),
      output_failed_call_(output_failed),
      stop_asked_(stop_asked) {
  for (int i = 0; i < resolver_count_; ++i)
    resolvers_[i].engine = engines[static_cast<size_t>(i)];
}

line_window::~line_window() {
  for (os_condition* signal : {head_done_, room_, finished_, progress_wake_}) {
    if (signal)
      os_condition_destroy(signal);
  }
  if (lock_)
    os_lock_destroy(lock_);
}

bool line_window::ready() const {
  return lock_ && head_done_ && room_ && finished_ && progress_wake_;
}

void line_window::finish_line(pending_line* line) {
  line->done.store(true, std::memory_order_release);
  if (line == head_)
    os_condition_wake_all(head_done_);
}

bool line_window::hand(line_batch* batch) {
  if (!batch->head)
    return true;
  for (pending_line* line = batch->head; line; line = line->next) {
    for (int i = 0; i < line->address_count; ++i) {
      line_address* address = address_of(line, i);
      address->shard = static_cast<unsigned char>(
          resolver_of(address->request.address, address->request.length));
    }
  }
  // Resolvers that had no job and may wait in their engines.
  lookup_engine* to_wake[256];
  int waking = 0;
  os_lock_guard held(lock_);
  while (lines_ > 0 && !stopping_ &&
         (lines_ + batch->lines > bounds_.lines || bytes_ + batch->bytes > bounds_.bytes))
    wait_or_stop(room_, &held);
  // Once stopped, the resolvers may be gone: lines are written as read.
  bool stopped = stopping_;
  if (tail_)
    tail_->next = batch->head;
  else
    head_ = batch->head;
  tail_ = batch->tail;
  lines_ += batch->lines;
  lines_read_ += batch->lines;
  bytes_ += batch->bytes;
  for (pending_line* line = batch->head; line; line = line->next) {
    if (line->address_count == 0 || stopped)
      finish_line(line);
    for (int i = 0; i < line->address_count && !stopped; ++i) {
      line_address* address = address_of(line, i);
      resolver_jobs& resolver = resolvers_[address->shard];
      address->next_job = nullptr;
      if (resolver.last_job)
        resolver.last_job->next_job = address;
      else
        resolver.jobs = address;
      resolver.last_job = address;
      if (resolver.waits) {
        resolver.waits = false;
        to_wake[waking++] = resolver.engine;
      }
    }
  }
  bool failed = output_failed_;
  held.release();
  for (int i = 0; i < waking; ++i)
    to_wake[i]->wake();
  *batch = line_batch();
  return !failed && !stopped;
}

// Wakes every resolver's engine: each may wait in it for jobs or answers.
void line_window::wake_resolvers() {
  for (int i = 0; i < resolver_count_; ++i)
    resolvers_[i].engine->wake();
}

void line_window::end_input() {
  os_lock_guard held(lock_);
  reading_done_ = true;
  for (int i = 0; i < resolver_count_; ++i)
    resolvers_[i].waits = false;
  os_condition_wake_all(head_done_);
  held.release();
  wake_resolvers();
}

line_address* line_window::take_jobs(int resolver, bool* input_ended) {
  resolver_jobs& taker = resolvers_[resolver];
  os_lock_guard held(lock_);
  line_address* jobs = taker.jobs;
  taker.jobs = taker.last_job = nullptr;
  *input_ended = reading_done_;
  taker.waits = !jobs && !reading_done_;
  held.release();
  return jobs;
}

void line_window::finish_lines(pending_line* answered) {
  if (!answered)
    return;
  // Marked with no lock held, as resolvers on other threads mark theirs;
  // once marked, a line may be written and let go at once.
  for (pending_line* line = answered; line;) {
    pending_line* next = line->next_done;
    line->done.store(true, std::memory_order_release);
    line = next;
  }
  // The writer looks at the head under the lock: it sees the mark before
  // it waits, or is woken here.
  os_lock_guard held(lock_);
  if (head_ && head_->done.load(std::memory_order_relaxed))
    os_condition_wake_all(head_done_);
}

void line_window::stop() {
  os_lock_guard held(lock_);
  mark_stopping();
  held.release();
  wake_resolvers();
}

void line_window::mark_stopping() {
  stopping_ = true;
  for (int i = 0; i < resolver_count_; ++i)
    resolvers_[i].waits = false;
}

void line_window::wait_or_stop(os_condition* condition, os_lock_guard* held) {
  if (!stop_asked_) {
    os_condition_wait(condition, lock_, -1);
    return;
  }
  os_condition_wait(condition, lock_, os_clock_ms() + STOP_LOOK_MS);
  if (stopping_ || !stop_asked_())
    return;
  mark_stopping();
  held->release();
  wake_resolvers();
  held->acquire();
}

bool line_window::stopping() {
  return stopping_.load(std::memory_order_acquire);
}

void line_window::resolving_done() {
  os_lock_guard held(lock_);
  ++resolvers_done_;
  os_condition_wake_all(finished_);
}

void line_window::note_lookups(int resolver, int in_flight, int window, uint64_t from_cache) {
  resolvers_[resolver].in_flight.store(in_flight, std::memory_order_relaxed);
  resolvers_[resolver].from_cache.store(from_cache, std::memory_order_relaxed);
  lookup_window_.store(window, std::memory_order_relaxed);
}

// Says once that the output failed, with no lock held: waking the reader
// may take a moment (on Windows its wait is cancelled a few times over).
// Nothing more can be written, so no lookup is worth waiting for.
void line_window::tell_if_failed(bool failed, bool* told) {
  if (!failed || *told)
    return;
  *told = true;
  if (output_failed_call_)
    output_failed_call_();
  stop();
}

void line_window::write_lines(output_sink* output) {
  bool unflushed = false;
  bool failed = false, told = false;
  os_lock_guard held(lock_);
  for (;;) {
    pending_line* line = head_;
    if (!line || !line->done.load(std::memory_order_acquire)) {
      if (!line && reading_done_)
        break;
      if (unflushed) {
        held.release();
        failed = !output->flush() || failed;
        unflushed = false;
        tell_if_failed(failed, &told);
        held.acquire();
        output_failed_ = failed;
        continue;
      }
      os_condition_wait(head_done_, lock_, -1);
      continue;
    }
    // Every done line from the head on is taken at once, and written
    // with the lock released; the next head may be done by then too.
    pending_line* last = line;
    size_t count = 0;
    for (;;) {
      --lines_;
      ++lines_written_;
      bytes_ -= last->window_bytes;
      if (last->named)
        ++names_;
      ++count;
      if (!last->next || !last->next->done.load(std::memory_order_acquire) ||
          count == WRITE_BATCH_LINES)
        break;
      last = last->next;
    }
    head_ = last->next;
    if (!head_)
      tail_ = nullptr;
    last->next = nullptr;
    os_condition_wake_all(room_);
    held.release();
    while (line) {
      pending_line* next = line->next;
      failed = failed || !output->write(line->bytes, line->length);
      line_store::release(line);
      line = next;
    }
    unflushed = !failed;
    tell_if_failed(failed, &told);
    held.acquire();
    output_failed_ = failed;
  }
  // Flushed before the reader hears of the end: the process's exit
  // flushes the standard output too, and must not meet this flush.
  held.release();
  if (!failed)
    failed = !output->flush();
  tell_if_failed(failed, &told);
  held.acquire();
  output_failed_ = failed;
  writing_done_ = true;
  os_condition_wake_all(finished_);
}

void line_window::wait_finished() {
  os_lock_guard held(lock_);
  while (!writing_done_ || resolvers_done_ < resolver_count_)
    wait_or_stop(finished_, &held);
}

void line_window::wait_resolving_done() {
  os_lock_guard held(lock_);
  while (resolvers_done_ < resolver_count_)
    os_condition_wait(finished_, lock_, -1);
}

bool line_window::wait_progress(int64_t wait_ms, window_progress* progress) {
  os_lock_guard held(lock_);
  if (!progress_stopped_)
    os_condition_wait(progress_wake_, lock_, os_clock_ms() + wait_ms);
  bool going = !progress_stopped_;
  progress->lines_read = lines_read_;
  progress->lines_written = lines_written_;
  held.release();
  progress->lookups_in_flight = 0;
  progress->from_cache = 0;
  for (int i = 0; i < resolver_count_; ++i) {
    progress->lookups_in_flight += resolvers_[i].in_flight.load(std::memory_order_relaxed);
    progress->from_cache += resolvers_[i].from_cache.load(std::memory_order_relaxed);
  }
  progress->window = lookup_window_.load(std::memory_order_relaxed);
  return going;
}

void line_window::stop_progress() {
  os_lock_guard held(lock_);
  progress_stopped_ = true;
  os_condition_wake_all(progress_wake_);
}

void line_window::progress_ended() {
  os_lock_guard held(lock_);
  progress_ended_ = true;
  os_condition_wake_all(finished_);
}

void line_window::wait_progress_ended() {
  os_lock_guard held(lock_);
  while (!progress_ended_)
    os_condition_wait(finished_, lock_, -1);
}

uint64_t line_window::names_written() {
  os_lock_guard held(lock_);
  return names_;
}

void line_window::publish_counts(int resolver, const name_service_counts& counts) {
  os_lock_guard held(lock_);
  resolvers_[resolver].published = counts;
}

name_service_counts line_window::published_counts() {
  os_lock_guard held(lock_);
  name_service_counts sum{};
  for (int i = 0; i < resolver_count_; ++i)
    add_name_service_counts(&sum, resolvers_[i].published);
  return sum;
}
