// The window of revname-log: the lines read and not yet written, in input
// order, shared by the threads of a run under one lock. The reader hands
// lines in, the resolvers (one or more, each looking up its own share of
// the addresses) take the addresses of theirs and mark lines done as their
// answers come, and the writer writes them from the head as they are done.
// Every wait blocks; nothing spins.
#ifndef REVNAME_LOG_FILTER_LINE_WINDOW_H_
#define REVNAME_LOG_FILTER_LINE_WINDOW_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "log/engine/engine.h"
#include "log/filter/line_store.h"
#include "log/filter/output.h"
#include "net/keyed_hash.h"
#include "os/locks.h"

// Lines read and not yet written at most, in number and in bytes; the
// reader waits while the window is full (a longer line still passes alone).
struct window_bounds {
  size_t lines;
  size_t bytes;
};

// The lines of one read, handed to the window together, so that its lock
// is taken and the writer woken once a read rather than once a line.
struct line_batch {
  pending_line* head = nullptr;
  pending_line* tail = nullptr;
  size_t lines = 0, bytes = 0;

  // Appends a line at the batch's end.
  void add(pending_line* line);
};

// What the progress display shows.
struct window_progress {
  uint64_t lines_read, lines_written;
  int lookups_in_flight;
  int window;  // lookups allowed in flight
  uint64_t from_cache;
};

class line_window {
 public:
  // A window of at most `bounds` with a resolver for each of `engines`
  // (not owned; at most 256), each woken through its engine when the
  // window queues addresses for it; calls output_failed (when not null)
  // from the writer once the output fails, and stops the run itself then
  // and once stop_asked (when not null) says so while the reader or
  // wait_finished waits.
  line_window(window_bounds bounds, std::vector<lookup_engine*> engines,
              void (*output_failed)() = nullptr, bool (*stop_asked)() = nullptr);
  ~line_window();
  line_window(const line_window&) = delete;
  line_window& operator=(const line_window&) = delete;

  // Whether its lock and signals could be made.
  bool ready() const;

  // The resolver that looks up an address of `length` bytes (4 or 16):
  // always the same one for the same address in a run, so that it is asked
  // once; the addresses spread evenly, by a hash keyed for the run (a log
  // cannot choose addresses that all go to one).
  int resolver_of(const unsigned char* address, int length) const;

  // Reader: waits for room, then appends the batch's lines (the batch is
  // emptied), marks done those with no address and queues each address of
  // the others for its resolver. False once the run stops (the lines are
  // still taken, and written as read) or the output has failed (they go
  // unwritten): reading on is of no use.
  bool hand(line_batch* batch);

  // Reader: no more lines will come.
  void end_input();

  // Resolver number `resolver`: the addresses queued for it since its last
  // call, in input order (linked by next_job), or null; *input_ended tells
  // whether the reader is done. When there are none and the input goes on,
  // the next hand that queues one for it wakes its engine.
  line_address* take_jobs(int resolver, bool* input_ended);

  // Resolver: marks the lines (linked by next_done) done.
  void finish_lines(pending_line* answered);

  // Asks the resolvers to let their lookups go and end: the lines not yet
  // named, and those handed from now on, are written as they are.
  void stop();

  // Resolver: whether stop was asked.
  bool stopping();

  // Resolver (or its start, when it could not run): every address it took
  // has its answer, and no more will come.
  void resolving_done();

  // Resolver number `resolver`: what the progress display shows of its
  // lookups (the window is the whole run's).
  void note_lookups(int resolver, int in_flight, int window, uint64_t from_cache);

  // Resolver number `resolver`: its name service's counts so far, for the
  // counts of a run that goes on; and those of every resolver, summed.
  void publish_counts(int resolver, const name_service_counts& counts);
  name_service_counts published_counts();

  // Writer: writes the lines in order as they are done, flushing whenever
  // it has to wait, until the input has ended and every line is written;
  // once the output fails the lines are let go unwritten.
  void write_lines(output_sink* output);

  // Waits until the writer and every resolver are done; stops the run on
  // the way when stop_asked says so.
  void wait_finished();

  // Waits until every resolver is done.
  void wait_resolving_done();

  // Progress display: waits up to wait_ms or until stop_progress; false
  // once stopped, else true with *progress set.
  bool wait_progress(int64_t wait_ms, window_progress* progress);

  // Ends wait_progress.
  void stop_progress();

  // Progress display: it has drawn for the last time.
  void progress_ended();

  // Waits until the progress display has drawn for the last time.
  void wait_progress_ended();

  // Lines written with a name in them.
  uint64_t names_written();

 private:
  void finish_line(pending_line* line);          // with the lock held
  void wake_resolvers();                         // with no lock held
  void tell_if_failed(bool failed, bool* told);  // the writer's, with no lock held
  void mark_stopping();                          // with the lock held
  // With the lock held by `held`: waits on `condition`, a moment at most
  // when a stop may be asked, and stops the run once it is.
  void wait_or_stop(os_condition* condition, os_lock_guard* held);

  // What the window keeps for each resolver: the addresses queued for it,
  // and what it shows of its lookups.
  struct resolver_jobs {
    lookup_engine* engine = nullptr;
    // In input order: taken without a walk over lines the reader wrote on
    // another processor (reversing the list cost a tenth of a resolver's
    // time on a log answered mostly from memory).
    line_address* jobs = nullptr;
    line_address* last_job = nullptr;
    bool waits = false;  // may be waiting in its engine: wake it for jobs
    std::atomic<int> in_flight{0};
    std::atomic<uint64_t> from_cache{0};
    name_service_counts published{};  // its counts so far (under the lock)
  };

  window_bounds bounds_;
  int resolver_count_;
  hash_key resolver_key_;
  std::unique_ptr<resolver_jobs[]> resolvers_;
  os_lock* lock_;
  os_condition* head_done_;  // the writer waits for the head line
  os_condition* room_;       // the reader waits for room in the window
  os_condition* finished_;   // waits for the writer's and the resolver's end
  os_condition* progress_wake_;
  pending_line* head_ = nullptr;
  pending_line* tail_ = nullptr;
  size_t lines_ = 0, bytes_ = 0;
  int resolvers_done_ = 0;
  bool reading_done_ = false, writing_done_ = false;
  bool output_failed_ = false;
  std::atomic<bool> stopping_{false};  // read by the resolvers at every turn
  void (*output_failed_call_)();
  bool (*stop_asked_)();
  bool progress_stopped_ = false, progress_ended_ = false;
  uint64_t names_ = 0, lines_read_ = 0, lines_written_ = 0;
  std::atomic<int> lookup_window_{0};
};

#endif  // REVNAME_LOG_FILTER_LINE_WINDOW_H_
