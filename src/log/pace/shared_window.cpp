/*
 * Lets the threads of several services work on one lookup_window. Calls that adjust it go through
 * locked, and those that also pass through change copy the new size and drop state into atomics
 * before the lock is let go. The header's readers, such as size and share, load those copies and
 * so never wait for the lock. The counts of lookups in flight and overdue travel the other way:
 * services add to them freely, and answered and clock_passed hand them to the window.
 */
#include "log/pace/shared_window.h"

// size_ starts as a copy of the window's size, so window_ must stay declared before it.
shared_window::shared_window(int bound, bool fixed, int services)
    : window_(bound, fixed),
      lock_(services > 1 ? os_lock_create() : nullptr),
      services_(services > 1 ? services : 1),
      size_(window_.size()) {}

shared_window::~shared_window() {
  if (lock_)
    os_lock_destroy(lock_);
}

// Work on the window, under its lock when it is shared: a lookup_window is
// cheap to change (a few sums), so the lock is held for a moment.
template <typename Work>
void shared_window::locked(Work work) {
  // Null for one service, or when the lock could not be made; ready() tells the two apart.
  if (!lock_) {
    work();
    return;
  }
  os_lock_guard held(lock_);
  work();
}

// One answer's change to the window, its size then published.
template <typename Change>
void shared_window::change(Change change) {
  locked([&] {
    change();
    size_.store(window_.size(), std::memory_order_relaxed);
    drops_shown_.store(window_.drops_shown(), std::memory_order_relaxed);
    narrowed_on_drops_ms_.store(window_.narrowed_on_drops_ms(), std::memory_order_relaxed);
  });
}

void shared_window::grow_by_the_clock() {
  locked([this] { window_.grow_by_the_clock(); });
}

void shared_window::answered(int64_t now_ms) {
  change([&] {
    window_.answered(in_flight_.load(std::memory_order_relaxed), now_ms,
                     overdue_.load(std::memory_order_relaxed));
  });
}

void shared_window::clock_passed(int64_t now_ms) {
  change([&] {
    window_.clock_passed(in_flight_.load(std::memory_order_relaxed), now_ms,
                         overdue_.load(std::memory_order_relaxed));
  });
}

// The -1 is always overwritten, as locked runs its work on both paths.
int64_t shared_window::period_left_ms(int64_t now_ms) {
  int64_t left = -1;
  locked([&] { left = window_.period_left_ms(now_ms); });
  return left;
}

void shared_window::lost() {
  change([this] { window_.lost(); });
}

void shared_window::dropped(int count, int64_t sent_ms, int64_t now_ms) {
  change([&] { window_.dropped(count, sent_ms, now_ms); });
}

void shared_window::late(int count, int64_t sent_ms, int64_t now_ms) {
  change([&] { window_.late(count, sent_ms, now_ms); });
}

void shared_window::resends_settled(int dropped, int not_dropped) {
  change([&] { window_.resends_settled(dropped, not_dropped); });
}

void shared_window::refused() {
  change([this] { window_.refused(); });
}

int shared_window::smallest() {
  int smallest = 0;
  locked([&] { smallest = window_.smallest(); });
  return smallest;
}

int shared_window::largest() {
  int largest = 0;
  locked([&] { largest = window_.largest(); });
  return largest;
}
