// The system engine: the system's own blocking lookups (glibc through
// nsswitch on POSIX, Winsock on Windows), each on a pooled thread, their
// answers queued back to the thread that runs the engine.
//
// The system's lookup can block for as long as a name server likes, so
// each has a deadline: past it the lookup is given up as "try again" and
// its thread finishes the call by itself later, touching nothing but the
// lookup's own record.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "log/engine/engine.h"
#include "os/clock.h"
#include "os/locks.h"
#include "os/lookups.h"
#include "os/threads.h"

namespace {

// Lookups given up and still running at most; past this a lookup fails
// at once as "try again", as each one holds a thread and a socket.
const int MAX_ABANDONED_LOOKUPS = 256;

// The shortest try of the system's resolvers (resolv.conf's smallest
// timeout:, Windows' first try): a failure that took longer heard nothing.
const int64_t SHORTEST_TRY_MS = 1000;

// The system's resolver needs more than the smallest stack.
const size_t LOOKUP_STACK_SIZE = 256 * 1024;

// Where the lookup threads leave their answers. A thread given up on may
// still be running when the engine goes, so each query holds it too.
struct answer_box {
  os_lock* lock = nullptr;
  os_semaphore* answers_came = nullptr;
  struct system_query* answered_first = nullptr;  // under lock, newest first
  int abandoned_running = 0;                      // under lock
  ~answer_box() {
    if (lock)
      os_lock_destroy(lock);
    if (answers_came)
      os_semaphore_destroy(answers_came);
  }
};

struct system_query {
  std::shared_ptr<answer_box> box;
  engine_done done;
  void* context;
  bool forward;
  unsigned char address[16];
  int length;
  std::string name;
  int64_t asked_ms, deadline_ms;
  // The answer, written by the lookup thread before it queues the query.
  os_lookup_answer status;
  char* found_name;
  unsigned char* addresses;
  int address_count;
  // Under the box's lock: answered (queued or handed out), given up.
  bool answered, abandoned;
  // The lookup thread and the engine each let go once; the last frees it.
  std::atomic<int> holders;
  system_query* next_answered;
  system_query *previous_waiting, *next_waiting;
};

void drop(system_query* query) {
  if (query->holders.fetch_sub(1, std::memory_order_acq_rel) > 1)
    return;
  free(query->found_name);
  free(query->addresses);
  delete query;
}

void run_lookup(void* argument) {
  system_query* query = static_cast<system_query*>(argument);
  if (query->forward) {
    query->status = os_forward_lookup(query->name.c_str(), query->length, &query->addresses,
                                      &query->address_count);
  } else {
    query->status = os_reverse_lookup(query->address, query->length, &query->found_name);
  }
  answer_box* box = query->box.get();
  os_lock_guard held(box->lock);
  bool abandoned = query->abandoned;
  if (abandoned) {
    --box->abandoned_running;
  } else {
    query->answered = true;
    query->next_answered = box->answered_first;
    box->answered_first = query;
  }
  held.release();
  if (!abandoned)
    os_semaphore_post(box->answers_came);
  drop(query);
}

engine_status engine_status_of(os_lookup_answer system_answer) {
  return system_answer == os_lookup_answer::name      ? engine_status::found
         : system_answer == os_lookup_answer::no_name ? engine_status::none
                                                      : engine_status::try_again;
}

class system_engine : public lookup_engine {
 public:
  ~system_engine() override;

  const char* name() const override {
    return "system";
  }
  bool start(int concurrency) override;
  void ask_reverse(const unsigned char* address, int length, engine_done done,
                   void* context) override;
  void ask_forward(const char* name, int length, engine_done done, void* context) override;
  void run(int64_t wait_ms) override;
  void wake() override;
  // A thread each: more would cost more in threads than it gains.
  int default_concurrency() override {
    return 256;
  }
  int64_t longest_wait_ms() const override {
    return os_lookup_deadline_ms();
  }

 private:
  system_query* new_query(engine_done done, void* context, bool forward, int length);
  void ask(system_query* query);
  void unlink_waiting(system_query* query);

  std::shared_ptr<answer_box> box_;
  system_query* waiting_ = nullptr;  // asked and not handed out: this thread's alone
};

system_engine::~system_engine() {
  if (!box_)
    return;
  // Lookups still running answer no one: their threads let them go.
  // Every answered query is still on the waiting list, let go below.
  os_lock_guard held(box_->lock);
  box_->answered_first = nullptr;
  for (system_query* query = waiting_; query; query = query->next_waiting) {
    if (!query->answered) {
      query->abandoned = true;
      ++box_->abandoned_running;
    }
  }
  held.release();
  while (waiting_) {
    system_query* next = waiting_->next_waiting;
    drop(waiting_);
    waiting_ = next;
  }
}

bool system_engine::start(int) {
  box_ = std::make_shared<answer_box>();
  box_->lock = os_lock_create();
  box_->answers_came = os_semaphore_create();
  return box_->lock && box_->answers_came;
}

void system_engine::unlink_waiting(system_query* query) {
  if (query->previous_waiting)
    query->previous_waiting->next_waiting = query->next_waiting;
  else
    waiting_ = query->next_waiting;
  if (query->next_waiting)
    query->next_waiting->previous_waiting = query->previous_waiting;
}

// Hands out an answer that came at now_ms.
void hand_out(system_query* query, engine_status status, int64_t now_ms) {
  engine_answer answer;
  answer.status = status;
  answer.count = 0;
  answer.names = nullptr;
  answer.addresses = nullptr;
  // The system's resolver says "try again" for a server that failed,
  // refused or stayed silent through its own tries alike: one that took
  // a whole try to say so heard nothing.
  bool silent = query->abandoned || now_ms - query->asked_ms >= SHORTEST_TRY_MS;
  answer.failure = silent ? engine_failure::no_answer : engine_failure::refused;
  // (what the lookup wrote is read only when it answered: a thread given
  // up on may still be writing it)
  const char* names[1] = {nullptr};
  if (status == engine_status::found) {
    names[0] = query->found_name;
    answer.count = query->forward ? query->address_count : 1;
    answer.names = names;
    answer.addresses = query->addresses;
  }
  query->done(query->context, &answer);
}

system_query* system_engine::new_query(engine_done done, void* context, bool forward, int length) {
  system_query* query = new system_query;
  query->box = box_;
  query->done = done;
  query->context = context;
  query->forward = forward;
  query->length = length;
  return query;
}

void system_engine::ask(system_query* query) {
  query->asked_ms = os_clock_ms();
  query->deadline_ms = query->asked_ms + os_lookup_deadline_ms();
  query->status = os_lookup_answer::try_again;
  query->found_name = nullptr;
  query->addresses = nullptr;
  query->address_count = 0;
  query->answered = query->abandoned = false;
  query->holders.store(2);
  query->previous_waiting = nullptr;
  query->next_waiting = waiting_;
  if (waiting_)
    waiting_->previous_waiting = query;
  waiting_ = query;
  os_lock_guard held(box_->lock);
  bool too_many = box_->abandoned_running >= MAX_ABANDONED_LOOKUPS;
  if (too_many) {
    query->holders.store(1);
    query->answered = true;
    query->next_answered = box_->answered_first;
    box_->answered_first = query;
  }
  held.release();
  if (too_many)
    os_semaphore_post(box_->answers_came);
  else if (!os_start_thread(run_lookup, query, LOOKUP_STACK_SIZE))
    run_lookup(query);  // no thread to be had: asked here, with no deadline
}

void system_engine::ask_reverse(const unsigned char* address, int length, engine_done done,
                                void* context) {
  system_query* query = new_query(done, context, false, length);
  memcpy(query->address, address, static_cast<size_t>(length));
  ask(query);
}

void system_engine::ask_forward(const char* name, int length, engine_done done, void* context) {
  system_query* query = new_query(done, context, true, length);
  query->name = name;
  ask(query);
}

void system_engine::run(int64_t wait_ms) {
  int64_t now = os_clock_ms();
  int64_t until = wait_ms < 0 ? -1 : now + wait_ms;
  for (system_query* query = waiting_; query; query = query->next_waiting) {
    if (until < 0 || query->deadline_ms < until)
      until = query->deadline_ms;
  }
  os_lock_guard held(box_->lock);
  bool any = box_->answered_first != nullptr;
  held.release();
  if (!any && (until < 0 || until > now))
    os_semaphore_wait(box_->answers_came, until);

  held.acquire();
  system_query* answered = box_->answered_first;
  box_->answered_first = nullptr;
  // Given up: past its deadline and not yet answered.
  now = os_clock_ms();
  system_query* given_up = nullptr;
  for (system_query* query = waiting_; query; query = query->next_waiting) {
    if (!query->answered && query->deadline_ms <= now) {
      query->abandoned = true;
      ++box_->abandoned_running;
      query->next_answered = given_up;
      given_up = query;
    }
  }
  held.release();

  // Handed out oldest first, in the order they came.
  system_query* oldest_first = nullptr;
  while (answered) {
    system_query* next = answered->next_answered;
    answered->next_answered = oldest_first;
    oldest_first = answered;
    answered = next;
  }
  for (system_query* query = oldest_first; query;) {
    system_query* next = query->next_answered;
    unlink_waiting(query);
    hand_out(query, engine_status_of(query->status), now);
    drop(query);
    query = next;
  }
  for (system_query* query = given_up; query;) {
    system_query* next = query->next_answered;
    unlink_waiting(query);
    hand_out(query, engine_status::try_again, now);
    drop(query);
    query = next;
  }
}

void system_engine::wake() {
  os_semaphore_post(box_->answers_came);
}

}  // namespace

std::unique_ptr<lookup_engine> make_system_engine() {
  return std::unique_ptr<lookup_engine>(new (std::nothrow) system_engine);
}
