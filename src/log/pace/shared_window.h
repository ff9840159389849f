// One window of lookups in flight for the name services of a run, each on
// a thread of its own with its own share of the addresses: the window
// follows the server from what all of them see, so that more threads never
// put more load on a server than one would. Each service may have an equal
// share of it out: the addresses are spread evenly, and a share needs no
// wake-up from another thread when it frees room.
#ifndef REVNAME_LOG_PACE_SHARED_WINDOW_H_
#define REVNAME_LOG_PACE_SHARED_WINDOW_H_

#include <atomic>
#include <cstdint>

#include "log/pace/lookup_window.h"
#include "os/clock.h"
#include "os/locks.h"

class shared_window {
 public:
  // A window of at most `bound` lookups (see lookup_window) over `services`
  // name services, at least 1.
  shared_window(int bound, bool fixed, int services);
  ~shared_window();
  shared_window(const shared_window&) = delete;
  shared_window& operator=(const shared_window&) = delete;

  // Whether its lock could be made (one service needs none).
  bool ready() const {
    return services_ == 1 || lock_ != nullptr;
  }

  // Lookups that may be in flight now, over all the services.
  int size() const {
    return size_.load(std::memory_order_relaxed);
  }

  // Lookups that one service may have in flight now: its share of the
  // window, at least 1.
  int share() const {
    return (size() + services_ - 1) / services_;
  }

  // A service sent a lookup, or one of its lookups ended.
  void lookup_sent() {
    in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
  void lookup_ended() {
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Lookups out overdue (see lookup_engine::lookups_overdue) grew or fell
  // by delta, from any service's thread.
  void overdue_changed(int delta) {
    overdue_.fetch_add(delta, std::memory_order_relaxed);
  }

  // As lookup_window's, from any service's thread.
  void grow_by_the_clock();
  void answered(int64_t now_ms);
  void clock_passed(int64_t now_ms);
  int64_t period_left_ms(int64_t now_ms);
  void lost();
  void dropped(int count, int64_t sent_ms, int64_t now_ms);
  void late(int count, int64_t sent_ms, int64_t now_ms);
  bool drops_shown() const {
    return drops_shown_.load(std::memory_order_relaxed);
  }
  int64_t narrowed_on_drops_ms() const {
    return narrowed_on_drops_ms_.load(std::memory_order_relaxed);
  }
  void resends_settled(int dropped, int not_dropped);
  void refused();

  // The smallest and largest sizes the window had.
  int smallest();
  int largest();

  // Lookups of any service that ended with no answer, in a row: one that
  // got an answer (or a server failure) ends the row.
  void lookup_unanswered() {
    unanswered_in_a_row_.fetch_add(1, std::memory_order_relaxed);
  }
  void lookup_answered(int64_t now_ms) {
    if (unanswered_in_a_row_.load(std::memory_order_relaxed) != 0)
      unanswered_in_a_row_.store(0, std::memory_order_relaxed);
    if (last_answer_ms_.load(std::memory_order_relaxed) != now_ms)
      last_answer_ms_.store(now_ms, std::memory_order_relaxed);
  }
  uint64_t unanswered_in_a_row() const {
    return unanswered_in_a_row_.load(std::memory_order_relaxed);
  }
  // When any service's lookup last got an answer (or a server failure),
  // on the services' clock; far in the past before any.
  int64_t last_answer_ms() const {
    return last_answer_ms_.load(std::memory_order_relaxed);
  }

  // True for the first caller only, for each warning: said once a run, not
  // once a service.
  bool first_to_warn_of_load() {
    return !warned_of_load_.exchange(true);
  }
  bool first_to_warn_of_silence() {
    return !warned_of_silence_.exchange(true);
  }

 private:
  template <typename Work>
  void locked(Work work);
  template <typename Change>
  void change(Change change);

  lookup_window window_;  // under lock_
  os_lock* lock_;         // null for one service
  int services_;
  std::atomic<int> size_;
  std::atomic<bool> drops_shown_{false};
  std::atomic<int64_t> narrowed_on_drops_ms_{OS_LONG_AGO_MS};
  std::atomic<int> in_flight_{0}, overdue_{0};
  std::atomic<uint64_t> unanswered_in_a_row_{0};
  std::atomic<int64_t> last_answer_ms_{OS_LONG_AGO_MS};
  std::atomic<bool> warned_of_load_{false}, warned_of_silence_{false};
};

#endif  // REVNAME_LOG_PACE_SHARED_WINDOW_H_
