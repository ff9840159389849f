// Names of addresses for a stream of requests, over a lookup engine: each
// address is looked up once while its answer stands (a name a week, a
// definite "none" a day, a temporary failure a minute), requests for an
// address being looked up wait for that answer, and a name is given only
// when its own forward lookup holds the address (unless the check is off).
// Everything runs on one thread, the one that runs the engine; services on
// threads of their own may share one window of lookups in flight.
#ifndef REVNAME_LOG_NAMES_NAME_SERVICE_H_
#define REVNAME_LOG_NAMES_NAME_SERVICE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "log/cache/cache_file.h"
#include "log/engine/engine.h"
#include "log/engine/hosts_file.h"
#include "log/names/answer_table.h"
#include "log/names/name_records.h"
#include "log/pace/lookup_window.h"
#include "log/pace/query_rate.h"
#include "log/pace/shared_window.h"
#include "os/clock.h"

// A request, owned by the caller until it is answered.
struct name_request {
  unsigned char address[16];
  int length;          // 4 or 16
  name_request* next;  // the service's own link while the request waits
  bool failed;         // set with its answer: no name because the lookup failed for now
};

// Called once for each request: the name to print, or null when there is
// none; the text is valid during the call only.
typedef void (*name_answered)(void* context, name_request* request, const char* name);

struct name_service_counts;

// Adds the counts of one more name service to sum (the window's figures
// are the same in every service of a run).
void add_name_service_counts(name_service_counts* sum, const name_service_counts& more);

struct name_service_counts {
  uint64_t asked;            // requests
  uint64_t from_cache;       // answered by an answer known or already asked for
  uint64_t from_file;        // answered from the cache file
  uint64_t from_hosts;       // answered from --hosts
  uint64_t reverse_lookups;  // reverse lookups made
  uint64_t forward_lookups;  // forward lookups made to check names
  uint64_t names_checked;    // names whose forward answer was compared with the address
  uint64_t names_refused;    // of those, names whose forward answer does not hold the address
  uint64_t not_host_names;   // names refused for their form (see host_name_length), never written
  uint64_t failed;           // lookups that ended in a temporary failure
  uint64_t evicted;          // answers let go to keep within the bound
  uint64_t unanswered;       // lookups that ended with no answer from the server in time
  uint64_t sent_again;       // queries the engine sent again, their answers late
  uint64_t sent_needlessly;  // of those, the ones whose first query's answer came after all
  uint64_t not_asked;        // lookups not made while the server answered nothing
  int window_smallest, window_largest, window_last;  // lookups in flight allowed
  int in_flight;                                     // lookups in flight when the counts were taken
};

class name_service {
 public:
  // A service over a started engine (not owned) with at most `concurrency`
  // reverse lookups in flight, as many as the server takes (see
  // lookup_window; all of them when fixed); checks names forward when
  // verify is set; answers through answered(context, ...). With `shared`
  // (ready, not owned; its bound and fixedness then stand instead), the
  // service keeps to its share of that window.
  name_service(lookup_engine* engine, int concurrency, bool verify, name_answered answered,
               void* context, bool fixed_window = false, shared_window* shared = nullptr);
  // Requests still waiting are not answered, and the engine must not
  // answer the service's lookups afterwards.
  ~name_service();
  name_service(const name_service&) = delete;
  name_service& operator=(const name_service&) = delete;

  // Keeps at most most_entries addresses and most_entries names (0: no
  // bound), letting the least recently used answers go first.
  void bound(size_t most_entries);

  // Names (and forward answers) stand this long before they are asked
  // again (default: 7 days); more than 0.
  void keep_names(int64_t milliseconds);

  // Asks `file` (owned from now on; null: none) for an address before the
  // engine, and keeps there what the engine answers, but for temporary
  // failures; now_s is the time (seconds since 1970) at this moment of the
  // service's clock, from which the file's time goes on.
  void use_file(cache_file* file, int64_t now_s);

  // Takes the names of `hosts` (not owned; outlives the service) before
  // any lookup or the file: they stand unchecked.
  void use_hosts(const hosts_table* hosts) {
    hosts_ = hosts;
  }

  // Closes the file given to the service (see cache_file_close) at the
  // file's time, once the service has run for the last time; nothing when
  // it has none.
  void close_file();

  // Sends at most per_second queries a second (0: no bound), lookups
  // and the queries the engine sends again alike; the window works below.
  void limit_rate(long per_second);

  // Replaces the clock by which answers age and the rate is kept
  // (milliseconds; for tests); before limit_rate.
  void use_clock(int64_t (*clock_ms)());

  // Takes a request; answers it at once when the answer is known, else
  // from a later run.
  void ask(name_request* request);

  // Runs the engine once (see lookup_engine::run) and answers the requests
  // whose lookups ended; nothing once abandoned.
  void run(int64_t wait_ms);

  // Answers every request still waiting with no name and lets the
  // lookups in flight go: their answers are never heard, as the service
  // runs the engine no more. What was learned stays (and goes into the
  // file when it is closed).
  void abandon();

  // Lookups asked of the engine and not answered yet.
  int in_flight() const {
    return in_flight_;
  }

  // Lookups allowed in flight now, over every service sharing the window.
  int window() const {
    return window_->size();
  }

  // Whether requests wait for an answer.
  bool busy() const {
    return unanswered_ > 0;
  }

  // What the service has done since it was made.
  name_service_counts counts() const;

 private:
  static void reverse_answered(void* context, const engine_answer* answer);
  static void forward_answered(void* context, const engine_answer* answer);
  int64_t kept_ms(int state) const;
  int64_t file_time_s(int64_t clock_ms) const;
  name_check* new_check(address_entry* entry);
  void ask_reverse(address_entry* entry);
  void send_reverse(address_entry* entry);
  void send_forward(forward_entry* entry);
  // Whether the window (or, while the server is silent, the probes) has
  // room for one more lookup; may_send also asks the rate.
  bool has_room() const;
  // Whether a lookup that failed with answer, asked again `asked` times so
  // far, is asked again: a refused one, or one unanswered where the window
  // narrowed on drops within twice a lookup's longest wait (see MOST_ASKED_AGAIN).
  bool may_ask_again(const engine_answer* answer, int asked) const;
  bool may_send();
  // Whether the server has answered nothing for a while (see SILENT_AFTER),
  // least_ms at least; silent (only probes ask), or down (waiting lookups
  // are not made).
  bool silent_for(int64_t least_ms) const;
  bool server_silent() const;
  bool server_down() const;
  void start_waiting();
  void go_on_checking(name_check* check, const forward_entry* just_answered = nullptr);
  void settle(address_entry* entry, int state, const char* name, int64_t from_file_left_ms = -1);
  void note_outcome(const engine_answer* answer);
  void warn_of_silence(const char* before, const char* after);
  void lookup_sent();
  void lookup_ended();

  lookup_engine* engine_;
  std::unique_ptr<shared_window> own_window_;  // when none is shared
  shared_window* window_;
  query_rate rate_;
  // What the engine had told at the last run: its counts go up, and the
  // window takes the difference.
  uint64_t sent_again_seen_ = 0, for_drops_seen_ = 0, not_for_drops_seen_ = 0;
  uint64_t gone_late_seen_ = 0;
  int overdue_seen_ = 0;
  int64_t clock_seen_ms_ = OS_LONG_AGO_MS;  // when the window was last told the time
  uint64_t outcomes_ = 0, recent_unanswered_ = 0;
  bool warned_ = false, silent_warned_ = false;
  bool unreachable_ = false;  // the server's host refused a query, and nothing answered since
  bool starting_ = false;     // within start_waiting
  bool verify_;
  name_answered answered_;
  void* context_;
  answer_table<address_entry> addresses_;
  answer_table<forward_entry> forwards_;
  size_t most_entries_ = 0;  // of each table; 0: no bound
  int64_t name_kept_ms_;
  int64_t (*clock_ms_)();
  cache_file* file_ = nullptr;                  // answers kept across runs, or null
  const hosts_table* hosts_ = nullptr;          // names the user gave, or null
  int64_t file_base_s_ = 0, file_base_ms_ = 0;  // the file's time, and the clock, when it was given
  std::deque<address_entry*> waiting_;          // for a slot, in the order they came
  // Lookups to be asked again once a window of answers has come since
  // they failed, or nothing else waits: a server that fails queries under
  // load answers a gentler ask. Each with the outcomes counted when it
  // failed.
  template <typename Entry>
  struct failed_lookup {
    Entry* entry;
    uint64_t since;
  };
  std::deque<failed_lookup<address_entry>> reverse_again_;
  std::deque<failed_lookup<forward_entry>> forward_again_;
  template <typename Entry>
  bool due_again(const std::deque<failed_lookup<Entry>>& again) const;
  void send_due_again();
  int in_flight_ = 0;       // lookups asked of the engine and not answered
  int unanswered_ = 0;      // entries with waiters
  bool abandoned_ = false;  // the engine is run no more
  name_service_counts counts_ = {};
  // Every check made, and those not in use, kept for reuse with their room.
  std::vector<std::unique_ptr<name_check>> checks_;
  std::vector<name_check*> spare_checks_;
};

#endif  // REVNAME_LOG_NAMES_NAME_SERVICE_H_
