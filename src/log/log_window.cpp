/*
 * Carries lines from a reader through address lookups to a writer while keeping their input order.
 * The reader hands in batches, which join one list in input order; lines with addresses are also
 * put on a job list, which the resolver empties and later reports as finished. The writer takes
 * lines only from the head of the list, so a line still waiting holds back those behind it. One
 * lock guards the lists, counts and flags, and is released around output and engine wakes. The end
 * of input must be announced, or the writer never stops waiting.
 */
#include "log/log_window.h"

namespace {

// Lines the writer takes from the window at once at most.
const size_t WRITE_BATCH_LINES = 4096;

}  // namespace

void line_batch::add(pending_line* line) {
  if (tail)
    tail->next = line;
  else
    head = line;
  tail = line;
  ++lines;
  // The same window_bytes is subtracted when the writer takes the line, so it must not change in
  // between.
  bytes += line->window_bytes;
}

log_window::log_window(window_bounds bounds, lookup_engine* engine, void (*output_failed)())
    : bounds_(bounds),
      engine_(engine),
      lock_(platform_lock_create()),
      head_done_(platform_signal_create()),
      room_(platform_signal_create()),
      finished_(platform_signal_create()),
      progress_wake_(platform_signal_create()),
      output_failed_call_(output_failed) {}

log_window::~log_window() {
  // A window whose creation failed halfway is destroyed too, so some of these may be null.
  for (platform_signal* signal : {head_done_, room_, finished_, progress_wake_}) {
    if (signal)
      platform_signal_destroy(signal);
  }
  if (lock_)
    platform_lock_destroy(lock_);
}

bool log_window::ready() const {
  return lock_ && head_done_ && room_ && finished_ && progress_wake_;
}

// Call with the lock held. Only the head wakes the writer, since it can take nothing past an
// unfinished head; a line done further back is found when the writer gets to it.
void log_window::finish_line(pending_line* line) {
  line->done = true;
  if (line == head_)
    platform_signal_wake_all(head_done_);
}

bool log_window::hand(line_batch* batch) {
  if (!batch->head)
    return true;
  platform_lock_acquire(lock_);
  // With bounds of 100 lines and 90 pending, a batch of 20 waits until 80 or fewer remain. An
  // empty window takes a batch of any size, or one beyond the bounds would wait forever.
  while (lines_ > 0 &&
         (lines_ + batch->lines > bounds_.lines || bytes_ + batch->bytes > bounds_.bytes))
    platform_signal_wait(room_, lock_);
  if (tail_)
    tail_->next = batch->head;
  else
    head_ = batch->head;
  tail_ = batch->tail;
  lines_ += batch->lines;
  lines_read_ += batch->lines;
  bytes_ += batch->bytes;
  bool jobs = false;
  for (pending_line* line = batch->head; line; line = line->next) {
    if (line->address_count == 0) {
      finish_line(line);
    } else {
      // Jobs are pushed on the front, so the list runs newest first until take_jobs turns it
      // round.
      line->next_job = jobs_;
      jobs_ = line;
      jobs = true;
    }
  }
  // The resolver is woken only if it found nothing to do before; clearing the flag keeps later
  // batches from waking it again for the same wait.
  bool wake = jobs && resolver_waits_;
  if (wake)
    resolver_waits_ = false;
  bool failed = output_failed_;
  platform_lock_release(lock_);
  if (wake)
    engine_->wake();
  *batch = line_batch();
  // False tells the reader that the output failed, but the batch has joined the window all the
  // same and no longer belongs to the caller.
  return !failed;
}

void log_window::end_input() {
  platform_lock_acquire(lock_);
  reading_done_ = true;
  bool wake = resolver_waits_;
  resolver_waits_ = false;
  // The writer may be waiting on an empty window, where no line is left to wake it.
  platform_signal_wake_all(head_done_);
  platform_lock_release(lock_);
  if (wake)
    engine_->wake();
}

pending_line* log_window::take_jobs(bool* input_ended) {
  platform_lock_acquire(lock_);
  pending_line* jobs = jobs_;
  jobs_ = nullptr;
  *input_ended = reading_done_;
  // Set under the same lock that found no jobs, so a batch handed in right after sees the flag and
  // wakes the engine.
  resolver_waits_ = !jobs && !reading_done_;
  platform_lock_release(lock_);
  // Turns the list back into input order: 3, 2, 1 becomes 1, 2, 3.
  pending_line* in_order = nullptr;
  while (jobs) {
    pending_line* next = jobs->next_job;
    jobs->next_job = in_order;
    in_order = jobs;
    jobs = next;
  }
  return in_order;
}

void log_window::finish_lines(pending_line* answered) {
  if (!answered)
    return;
  // Held over the whole walk: once a line is done the writer may take and release it, and its
  // next_job could no longer be read.
  platform_lock_acquire(lock_);
  for (pending_line* line = answered; line; line = line->next_job)
    finish_line(line);
  platform_lock_release(lock_);
}

void log_window::stop() {
  platform_lock_acquire(lock_);
  stopping_ = true;
  resolver_waits_ = false;
  platform_lock_release(lock_);
  engine_->wake();
}

bool log_window::stopping() {
  platform_lock_acquire(lock_);
  bool stopping = stopping_;
  platform_lock_release(lock_);
  return stopping;
}

void log_window::resolving_done() {
  platform_lock_acquire(lock_);
  resolving_done_ = true;
  // This signal is shared by waiters for different flags, so all are woken and each tests its own
  // again.
  platform_signal_wake_all(finished_);
  platform_lock_release(lock_);
}

// Takes no lock; the three figures are stored one by one, so a reader may see them from different
// moments.
void log_window::note_lookups(int in_flight, int window, uint64_t from_cache) {
  lookups_in_flight_.store(in_flight, std::memory_order_relaxed);
  lookup_window_.store(window, std::memory_order_relaxed);
  from_cache_.store(from_cache, std::memory_order_relaxed);
}

// Says once that the output failed, with no lock held: waking the reader
// may take a moment (on Windows its wait is cancelled a few times over).
void log_window::tell_if_failed(bool failed, bool* told) {
  if (failed && !*told && output_failed_call_)
    output_failed_call_();
  *told = *told || failed;
}

void log_window::write_lines(output_sink* output) {
  bool unflushed = false;
  bool failed = false, told = false;
  platform_lock_acquire(lock_);
  for (;;) {
    pending_line* line = head_;
    if (!line || !line->done) {
      if (!line && reading_done_)
        break;
      // Before it sleeps, the writer flushes what it wrote, so that finished lines do not sit in a
      // buffer behind a slow lookup. The lock was released meanwhile, so the head is looked at
      // again before any wait.
      if (unflushed) {
        platform_lock_release(lock_);
        failed = !output->flush() || failed;
        unflushed = false;
        tell_if_failed(failed, &told);
        platform_lock_acquire(lock_);
        output_failed_ = failed;
        continue;
      }
      platform_signal_wait(head_done_, lock_);
      continue;
    }
    // Every done line from the head on is taken at once, and written
    // with the lock released; the next head may be done by then too.
    pending_line* last = line;
    size_t count = 0;
    for (;;) {
      // Room is given back when lines are taken, before they are written, so the reader can go on
      // during the output.
      --lines_;
      ++lines_written_;
      bytes_ -= last->window_bytes;
      if (last->named)
        ++names_;
      ++count;
      if (!last->next || !last->next->done || count == WRITE_BATCH_LINES)
        break;
      last = last->next;
    }
    head_ = last->next;
    if (!head_)
      tail_ = nullptr;
    // Cuts the taken run off the list, so the loop below stops at its end.
    last->next = nullptr;
    platform_signal_wake_all(room_);
    platform_lock_release(lock_);
    while (line) {
      pending_line* next = line->next;
      // After a failure nothing more is written, but lines are still taken and released, so a
      // reader waiting for room does not hang.
      failed = failed || !output->write(line->bytes, line->length);
      line_store::release(line);
      line = next;
    }
    unflushed = !failed;
    tell_if_failed(failed, &told);
    platform_lock_acquire(lock_);
    output_failed_ = failed;
  }
  // Flushed before the reader hears of the end: the process's exit
  // flushes the standard output too, and must not meet this flush.
  platform_lock_release(lock_);
  if (!failed)
    failed = !output->flush();
  tell_if_failed(failed, &told);
  platform_lock_acquire(lock_);
  output_failed_ = failed;
  writing_done_ = true;
  platform_signal_wake_all(finished_);
  platform_lock_release(lock_);
}

void log_window::wait_finished() {
  platform_lock_acquire(lock_);
  while (!writing_done_ || !resolving_done_)
    platform_signal_wait(finished_, lock_);
  platform_lock_release(lock_);
}

// Unlike wait_finished, does not wait for the writer, which may still have lines to put out.
void log_window::wait_resolving_done() {
  platform_lock_acquire(lock_);
  while (!resolving_done_)
    platform_signal_wait(finished_, lock_);
  platform_lock_release(lock_);
}

bool log_window::wait_progress(int64_t wait_ms, window_progress* progress) {
  platform_lock_acquire(lock_);
  // Tested first, as a stop that came before this call would otherwise be slept through. The
  // figures are filled in even when the answer is false.
  if (!progress_stopped_)
    platform_signal_wait_ms(progress_wake_, lock_, wait_ms);
  bool going = !progress_stopped_;
  progress->lines_read = lines_read_;
  progress->lines_written = lines_written_;
  platform_lock_release(lock_);
  progress->lookups_in_flight = lookups_in_flight_.load(std::memory_order_relaxed);
  progress->window = lookup_window_.load(std::memory_order_relaxed);
  progress->from_cache = from_cache_.load(std::memory_order_relaxed);
  return going;
}

void log_window::stop_progress() {
  platform_lock_acquire(lock_);
  progress_stopped_ = true;
  platform_signal_wake_all(progress_wake_);
  platform_lock_release(lock_);
}

void log_window::progress_ended() {
  platform_lock_acquire(lock_);
  progress_ended_ = true;
  platform_signal_wake_all(finished_);
  platform_lock_release(lock_);
}

void log_window::wait_progress_ended() {
  platform_lock_acquire(lock_);
  while (!progress_ended_)
    platform_signal_wait(finished_, lock_);
  platform_lock_release(lock_);
}

uint64_t log_window::names_written() {
  platform_lock_acquire(lock_);
  uint64_t names = names_;
  platform_lock_release(lock_);
  return names;
}

// Lines the writer has taken no longer count, even if they are still being written.
size_t log_window::lines_pending() {
  platform_lock_acquire(lock_);
  size_t lines = lines_;
  platform_lock_release(lock_);
  return lines;
}
