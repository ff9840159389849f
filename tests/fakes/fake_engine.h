// A lookup engine for unit tests: it records every lookup asked and
// answers only when the test says, either at once on the test's thread
// (answer) or from the engine's next run on the thread that runs it
// (answer_later), so that answers can come in any order.
#ifndef REVNAME_TESTS_FAKE_ENGINE_H_
#define REVNAME_TESTS_FAKE_ENGINE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log/engine/engine.h"

class fake_engine : public lookup_engine {
 public:
  struct asked_lookup {
    bool forward;
    std::string key;  // dotted IPv4, or the name
    engine_done done;
    void* context;
  };

  const char* name() const override {
    return "fake";
  }
  bool start(int) override {
    return true;
  }
  void ask_reverse(const unsigned char* address, int, engine_done done, void* context) override;
  void ask_forward(const char* name, int, engine_done done, void* context) override;
  void run(int64_t wait_ms) override;
  void wake() override;
  int default_concurrency() override {
    return 100;
  }
  void limit_queries_out(int most) override {
    queries_out_limit_ = most;
  }
  void send_past_tries(bool allowed) override {
    past_tries_allowed_ = allowed;
  }
  int64_t longest_wait_ms() const override {
    return 5000;
  }
  bool sends_again() const override {
    return sends_again_;
  }
  uint64_t queries_sent_again() const override {
    return sent_again_;
  }
  uint64_t queries_gone_late() const override {
    return gone_late_;
  }
  int lookups_overdue() const override {
    return overdue_;
  }
  int resends_waiting() const override {
    return resends_waiting_;
  }
  // Late queries of the engine waiting for room to be sent again.
  void set_resends_waiting(int count) {
    resends_waiting_ = count;
  }
  int64_t newest_dropped_sent_ms() const override {
    return newest_dropped_sent_ms_;
  }
  uint64_t resends_answered_for_drops() const override {
    return for_drops_;
  }
  uint64_t resends_not_for_drops() const override {
    return not_for_drops_;
  }

  // As an engine that sends late queries again would: from now on it says
  // what its resends showed; `count` more late and sent again, `overdue`
  // of the lookups out overdue now; resends that showed drops (the newest
  // query dropped sent at dropped_sent_ms), or none.
  void set_sends_again() {
    sends_again_ = true;
  }
  void send_again(uint64_t count, int overdue = 0) {
    sent_again_ += count;
    gone_late_ += count;
    overdue_ = overdue;
  }
  void settle_resends(uint64_t dropped, uint64_t not_dropped, int64_t dropped_sent_ms = 0) {
    for_drops_ += dropped;
    not_for_drops_ += not_dropped;
    newest_dropped_sent_ms_ = dropped_sent_ms;
  }

  // The last limit_queries_out, or -1 before any.
  int queries_out_limit() const {
    return queries_out_limit_;
  }
  // The last send_past_tries.
  bool past_tries_allowed() const {
    return past_tries_allowed_;
  }

  // Answers the oldest pending lookup of key now, on the calling thread,
  // with names (reverse) or addresses of 4 bytes each (forward): false
  // when none is pending.
  bool answer(const std::string& key, engine_status status, std::vector<std::string> names = {},
              std::vector<unsigned char> addresses = {});

  // Fails the oldest pending lookup of key now (engine_status::try_again, for
  // the reason given): false when none is pending.
  bool fail(const std::string& key, engine_failure failure);

  // Answers the lookup of key from the next run, once it has been asked.
  void answer_later(const std::string& key, engine_status status,
                    std::vector<std::string> names = {}, std::vector<unsigned char> addresses = {});

  // Waits until `count` lookups have been asked in all, for up to a few
  // seconds: whether they were.
  bool wait_asked(int count);

  // Lookups asked and not answered, in the order they were asked.
  std::vector<asked_lookup> pending();

  int reverse_asked();
  int forward_asked();
  int most_in_flight();

  // The wait_ms of the last run.
  int64_t last_wait_ms() const {
    return last_wait_ms_;
  }

 private:
  struct scripted {
    std::string key;
    engine_status status;
    std::vector<std::string> names;
    std::vector<unsigned char> addresses;
    engine_failure failure;
  };
  void note_asked(asked_lookup lookup);
  // Takes the pending lookup of key, with the lock held: false when none.
  bool take_pending(const std::string& key, asked_lookup* lookup);
  static void hand(const asked_lookup& lookup, const scripted& answer);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<asked_lookup> pending_;
  std::vector<scripted> later_;
  bool woken_ = false;
  int reverse_asked_ = 0, forward_asked_ = 0, most_in_flight_ = 0;
  int64_t last_wait_ms_ = 0;
  int queries_out_limit_ = -1;
  bool sends_again_ = false;
  uint64_t sent_again_ = 0, gone_late_ = 0, for_drops_ = 0, not_for_drops_ = 0;
  bool past_tries_allowed_ = false;
  int overdue_ = 0, resends_waiting_ = 0;
  int64_t newest_dropped_sent_ms_ = 0;
};

// Dotted text of 4 address bytes.
std::string dotted(const unsigned char* address);

#endif  // REVNAME_TESTS_FAKE_ENGINE_H_
