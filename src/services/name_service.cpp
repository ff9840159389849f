// The answers of a run, by address and by name, and the forward check.
//
// An address goes NEW -> (WAITING for a slot) -> ASKING (its reverse
// lookup) -> CHECKING (the forward lookups of its names, in answer order,
// until one holds the address) -> NAME, NONE or TRY_AGAIN. Forward
// answers are kept by name, so that a name shared by many addresses is
// asked once. A run may see millions of addresses, so an entry is a small
// record in a table of pointers, and a bound keeps the least recently used
// answers out; answers age too, so that a filter that runs for months asks
// again.
#include "services/name_service.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/cache_file.h"
#include "services/pointer_table.h"

namespace {

// How long an answer stands before it is asked again: a name (and a
// forward answer) a week unless told otherwise, a definite "none" a day,
// a temporary failure a minute.
const int64_t NAME_KEPT_MS = 7 * 24 * 3600 * 1000LL;
const int64_t NONE_KEPT_MS = CACHE_FILE_NONE_KEPT_S * 1000;
const int64_t TRY_AGAIN_AFTER_MS = 60 * 1000;

enum entry_state {
  STATE_NEW,
  STATE_WAITING,
  STATE_ASKING,
  STATE_CHECKING,
  STATE_NAME,
  STATE_NONE,
  STATE_TRY_AGAIN
};

struct name_check;

struct address_entry {
  unsigned char address[16];
  unsigned char length;  // 4 or 16
  unsigned char state;   // an entry_state
  union {
    struct {                  // STATE_WAITING, _ASKING, _CHECKING
      name_request* waiters;  // requests waiting for the answer
      name_check* check;      // the names being checked (from STATE_ASKING on)
    } pending;
    struct {               // STATE_NAME, _NONE, _TRY_AGAIN
      char* name;          // STATE_NAME: its own copy
      int64_t expires_ms;  // when it is asked again
    } settled;
  };
  // Settled entries, most recently used first: the oldest goes first.
  address_entry *newer, *older;
};

// The names of an address being checked, and which one is asked.
struct name_check {
  name_service* service;
  address_entry* entry;
  std::vector<std::string> names;
  size_t at;
  bool try_again;    // a forward lookup failed for now
  name_check* next;  // the following check waiting on the same forward answer
};

struct forward_entry {
  unsigned char state;   // STATE_NEW, _ASKING, _NAME (addresses found), _NONE or _TRY_AGAIN
  unsigned char length;  // of its addresses: 4 or 16
  int count;             // addresses
  union {
    name_check* waiters;  // STATE_ASKING
    int64_t expires_ms;   // settled: when it is asked again
  };
  unsigned char* more;           // the addresses after the first
  forward_entry *newer, *older;  // settled entries, most recently used first
  unsigned char first[16];       // the first address
  char name[1];                  // as it was first asked, NUL-terminated (the record is longer)
};

// A list of settled entries, most recently used first.
template <typename T>
struct use_list {
  T* newest = nullptr;
  T* oldest = nullptr;
};

template <typename T>
void list_remove(use_list<T>* list, T* entry) {
  (entry->newer ? entry->newer->older : list->newest) = entry->older;
  (entry->older ? entry->older->newer : list->oldest) = entry->newer;
  entry->newer = entry->older = nullptr;
}

template <typename T>
void list_push_newest(use_list<T>* list, T* entry) {
  entry->older = list->newest;
  entry->newer = nullptr;
  (list->newest ? list->newest->newer : list->oldest) = entry;
  list->newest = entry;
}

size_t hash_address(const unsigned char* address, int length) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (int i = 0; i < length; ++i)
    hash = (hash ^ address[i]) * 1099511628211ull;
  return static_cast<size_t>(hash ^ (hash >> 29));
}

unsigned char lower(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 32) : byte;
}

// Names are compared without case.
size_t hash_name(const char* name, int length) {
  uint64_t hash = 14695981039346656037ull ^ static_cast<unsigned>(length);
  for (; *name; ++name)
    hash = (hash ^ lower(*name)) * 1099511628211ull;
  return static_cast<size_t>(hash ^ (hash >> 29));
}

bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (lower(*a) != lower(*b))
      return false;
  }
  return *a == *b;
}

}  // namespace

struct name_service {
  const lookup_engine* engine;
  int concurrency;
  bool verify;
  name_answered answered;
  pointer_table<address_entry> addresses;
  pointer_table<forward_entry> forwards;
  use_list<address_entry> used_addresses;
  use_list<forward_entry> used_forwards;
  size_t most_entries;  // of each table; 0: no bound
  int64_t name_kept_ms;
  int64_t (*clock_ms)();
  cache_file* file;                    // answers kept across runs, or null
  int64_t file_base_s, file_base_ms;   // the file's time, and the clock, when it was given
  std::deque<address_entry*> waiting;  // for a slot, in the order they came
  int in_flight;                       // lookups asked of the engine and not answered
  int unanswered;                      // entries with waiters
  name_service_counts counts;
  std::vector<name_check*> spare_checks;  // settled, kept for reuse with their room
};

namespace {

bool forward_holds(const forward_entry* entry, const unsigned char* address) {
  for (int i = 0; i < entry->count; ++i) {
    const unsigned char* at = i == 0 ? entry->first : entry->more + (i - 1) * entry->length;
    if (memcmp(at, address, entry->length) == 0)
      return true;
  }
  return false;
}

void start_waiting(name_service* service);

// The time for the file, in seconds since 1970, as the service's clock
// has gone on since the file was given.
int64_t file_time_s(const name_service* service, int64_t clock_ms) {
  return service->file_base_s + (clock_ms - service->file_base_ms) / 1000;
}

int64_t kept_ms(const name_service* service, int state) {
  return state == STATE_NAME   ? service->name_kept_ms
         : state == STATE_NONE ? NONE_KEPT_MS
                               : TRY_AGAIN_AFTER_MS;
}

size_t address_hash_of(const address_entry* entry) {
  return hash_address(entry->address, entry->length);
}

size_t forward_hash_of(const forward_entry* entry) {
  return hash_name(entry->name, entry->length);
}

// Frees an entry and what it holds (a pending check is the caller's).
void free_address_entry(address_entry* entry) {
  if (entry->state == STATE_NAME)
    free(entry->settled.name);
  free(entry);
}

void free_forward_entry(forward_entry* entry) {
  free(entry->more);
  free(entry);
}

// Lets the least recently used settled entries of a table go while it
// holds more than the bound.
template <typename T, typename HashOf>
void keep_within_bound(name_service* service, pointer_table<T>* table, use_list<T>* used,
                       HashOf hash_of, void (*free_entry)(T*)) {
  if (!service->most_entries)
    return;
  while (table->count > service->most_entries && used->oldest) {
    T* entry = used->oldest;
    list_remove(used, entry);
    table_remove(table, entry, hash_of(entry), hash_of);
    free_entry(entry);
    ++service->counts.evicted;
  }
}

void keep_addresses_within_bound(name_service* service) {
  keep_within_bound(service, &service->addresses, &service->used_addresses, address_hash_of,
                    free_address_entry);
}

// The same for names. Called only once no check is going through a
// forward answer, so that none is let go under a check that reads it.
void keep_forwards_within_bound(name_service* service) {
  keep_within_bound(service, &service->forwards, &service->used_forwards, forward_hash_of,
                    free_forward_entry);
}

// Gives an address its answer and hands it to every request waiting; an
// answer from the file stands for the time it has left there, one from
// the engine goes into the file unless it is a temporary failure.
void settle(name_service* service, address_entry* entry, int state, const char* name,
            int64_t from_file_left_ms = -1) {
  name_request* request = entry->pending.waiters;
  if (entry->pending.check)
    service->spare_checks.push_back(entry->pending.check);
  entry->state = static_cast<unsigned char>(state);
  entry->settled.name = nullptr;
  if (state == STATE_NAME) {
    size_t length = strlen(name);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy) {
      memcpy(copy, name, length + 1);
      entry->settled.name = copy;
    } else {
      entry->state = STATE_TRY_AGAIN;  // no memory: asked again later
    }
  }
  if (entry->state == STATE_TRY_AGAIN)
    ++service->counts.failed;
  int64_t now = service->clock_ms();
  if (service->file && from_file_left_ms < 0 && entry->state != STATE_TRY_AGAIN)
    cache_file_keep(service->file, file_time_s(service, now), now, entry->address, entry->length,
                    service->verify, entry->settled.name);
  entry->settled.expires_ms =
      now + (from_file_left_ms >= 0 ? from_file_left_ms : kept_ms(service, entry->state));
  list_push_newest(&service->used_addresses, entry);
  --service->unanswered;
  const char* shown = entry->settled.name;
  while (request) {
    name_request* next = request->next;
    service->answered(request, shown);
    request = next;
  }
  keep_addresses_within_bound(service);
}

// The forward entry of a name, made (STATE_NEW) when there is none; null
// when there is no memory for it.
forward_entry* find_forward(name_service* service, const char* name, int length) {
  if (!table_make_room(&service->forwards, forward_hash_of))
    return nullptr;
  forward_entry** slot =
      table_slot(&service->forwards, hash_name(name, length), [&](const forward_entry* entry) {
        return entry->length == length && same_name(entry->name, name);
      });
  if (*slot)
    return *slot;
  size_t name_length = strlen(name);
  forward_entry* entry =
      static_cast<forward_entry*>(calloc(1, offsetof(forward_entry, name) + name_length + 1));
  if (!entry)
    return nullptr;
  entry->state = STATE_NEW;
  entry->length = static_cast<unsigned char>(length);
  memcpy(entry->name, name, name_length + 1);
  *slot = entry;
  ++service->forwards.count;
  return entry;
}

void forward_answered(void* context, const engine_answer* answer);

// Goes on with an address's names from check->at: settles it when a name
// holds it or none is left, or waits for the next forward answer.
void go_on_checking(name_check* check) {
  name_service* service = check->service;
  address_entry* address = check->entry;
  for (; check->at < check->names.size(); ++check->at) {
    const std::string& name = check->names[check->at];
    if (name.empty())
      continue;
    forward_entry* entry = find_forward(service, name.c_str(), address->length);
    if (!entry) {
      check->try_again = true;
      continue;
    }
    if (entry->state != STATE_NEW && entry->state != STATE_ASKING &&
        service->clock_ms() >= entry->expires_ms) {
      list_remove(&service->used_forwards, entry);  // aged: asked again
      free(entry->more);
      entry->more = nullptr;
      entry->count = 0;
      entry->state = STATE_NEW;
    }
    if (entry->state == STATE_NEW) {
      entry->state = STATE_ASKING;
      check->next = nullptr;
      entry->waiters = check;
      ++service->in_flight;
      ++service->counts.forward_lookups;
      service->engine->ask_forward(entry->name, entry->length, forward_answered, entry);
      return;
    }
    if (entry->state == STATE_ASKING) {
      check->next = entry->waiters;
      entry->waiters = check;
      return;
    }
    list_remove(&service->used_forwards, entry);
    list_push_newest(&service->used_forwards, entry);
    if (entry->state == STATE_TRY_AGAIN) {
      check->try_again = true;
      continue;
    }
    ++service->counts.names_checked;
    if (entry->state == STATE_NAME && forward_holds(entry, address->address)) {
      settle(service, address, STATE_NAME, name.c_str());
      return;
    }
    ++service->counts.names_refused;
  }
  settle(service, address, check->try_again ? STATE_TRY_AGAIN : STATE_NONE, nullptr);
}

void forward_answered(void* context, const engine_answer* answer) {
  forward_entry* entry = static_cast<forward_entry*>(context);
  name_check* waiters = entry->waiters;
  name_service* service = waiters->service;  // the one that asked waits first
  if (answer->status == ENGINE_FOUND && answer->count > 0) {
    entry->state = STATE_NAME;
    entry->count = answer->count;
    memcpy(entry->first, answer->addresses, entry->length);
    if (answer->count > 1) {
      size_t rest = static_cast<size_t>(answer->count - 1) * entry->length;
      entry->more = static_cast<unsigned char*>(malloc(rest));
      if (entry->more)
        memcpy(entry->more, answer->addresses + entry->length, rest);
      else
        entry->count = 1;
    }
  } else if (answer->status == ENGINE_TRY_AGAIN) {
    entry->state = STATE_TRY_AGAIN;
    ++service->counts.failed;
  } else {
    entry->state = STATE_NONE;
  }
  entry->expires_ms = service->clock_ms() + kept_ms(service, entry->state);
  list_push_newest(&service->used_forwards, entry);
  --service->in_flight;
  while (waiters) {
    name_check* next = waiters->next;
    go_on_checking(waiters);
    waiters = next;
  }
  // Only now, when no check still looks for it, may this one go too.
  keep_forwards_within_bound(service);
  start_waiting(service);
}

void reverse_answered(void* context, const engine_answer* answer) {
  address_entry* entry = static_cast<address_entry*>(context);
  name_check* check = entry->pending.check;
  name_service* service = check->service;
  --service->in_flight;
  if (answer->status == ENGINE_FOUND && answer->count > 0 && !service->verify) {
    settle(service, entry, STATE_NAME, answer->names[0]);
  } else if (answer->status == ENGINE_FOUND && answer->count > 0) {
    check->names.assign(answer->names, answer->names + answer->count);
    entry->state = STATE_CHECKING;
    go_on_checking(check);
  } else {
    settle(service, entry, answer->status == ENGINE_TRY_AGAIN ? STATE_TRY_AGAIN : STATE_NONE,
           nullptr);
  }
  start_waiting(service);
}

void ask_reverse(name_service* service, address_entry* entry) {
  entry->state = STATE_ASKING;
  // The check record carries the service until the answer comes.
  name_check* check;
  if (service->spare_checks.empty()) {
    check = new name_check;
  } else {
    check = service->spare_checks.back();
    service->spare_checks.pop_back();
  }
  check->service = service;
  check->entry = entry;
  check->names.clear();
  check->at = 0;
  check->try_again = false;
  check->next = nullptr;
  entry->pending.check = check;
  ++service->in_flight;
  ++service->counts.reverse_lookups;
  service->engine->ask_reverse(entry->address, entry->length, reverse_answered, entry);
}

void start_waiting(name_service* service) {
  while (!service->waiting.empty() && service->in_flight < service->concurrency) {
    address_entry* entry = service->waiting.front();
    service->waiting.pop_front();
    ask_reverse(service, entry);
  }
}

// The entry of an address, made (STATE_NEW) when there is none; null when
// there is no memory for it.
address_entry* find_address(name_service* service, const unsigned char* address, int length) {
  if (!table_make_room(&service->addresses, address_hash_of))
    return nullptr;
  address_entry** slot = table_slot(
      &service->addresses, hash_address(address, length), [&](const address_entry* entry) {
        return entry->length == length && memcmp(entry->address, address, length) == 0;
      });
  if (*slot)
    return *slot;
  address_entry* entry = static_cast<address_entry*>(calloc(1, sizeof(address_entry)));
  if (!entry)
    return nullptr;
  memcpy(entry->address, address, static_cast<size_t>(length));
  entry->length = static_cast<unsigned char>(length);
  entry->state = STATE_NEW;
  *slot = entry;
  ++service->addresses.count;
  return entry;
}

}  // namespace

name_service* name_service_create(const lookup_engine* engine, int concurrency, bool verify,
                                  name_answered answered) {
  name_service* service = new name_service;
  service->engine = engine;
  service->concurrency = concurrency > 0 ? concurrency : 1;
  service->verify = verify;
  service->answered = answered;
  service->in_flight = 0;
  service->unanswered = 0;
  service->most_entries = 0;
  service->name_kept_ms = NAME_KEPT_MS;
  service->clock_ms = platform_clock_ms;
  service->file = nullptr;
  memset(&service->counts, 0, sizeof service->counts);
  return service;
}

void name_service_bound(name_service* service, size_t most_entries) {
  service->most_entries = most_entries;
  keep_addresses_within_bound(service);
  keep_forwards_within_bound(service);
}

void name_service_keep_names(name_service* service, int64_t milliseconds) {
  service->name_kept_ms = milliseconds;
}

void name_service_use_file(name_service* service, cache_file* file, int64_t now_s) {
  service->file = file;
  service->file_base_s = now_s;
  service->file_base_ms = service->clock_ms();
}

void name_service_close_file(name_service* service) {
  if (service->file)
    cache_file_close(service->file, file_time_s(service, service->clock_ms()));
  service->file = nullptr;
}

void name_service_use_clock(name_service* service, int64_t (*clock_ms)()) {
  service->clock_ms = clock_ms;
}

void name_service_destroy(name_service* service) {
  for (size_t i = 0; service->addresses.slots && i <= service->addresses.mask; ++i) {
    address_entry* entry = service->addresses.slots[i];
    if (!entry)
      continue;
    if (entry->state == STATE_ASKING || entry->state == STATE_CHECKING)
      delete entry->pending.check;  // a lookup still out: its answer will not be heard
    free_address_entry(entry);
  }
  for (size_t i = 0; service->forwards.slots && i <= service->forwards.mask; ++i) {
    if (service->forwards.slots[i])
      free_forward_entry(service->forwards.slots[i]);
  }
  free(service->addresses.slots);
  free(service->forwards.slots);
  for (name_check* check : service->spare_checks)
    delete check;
  delete service;
}

void name_service_ask(name_service* service, name_request* request) {
  ++service->counts.asked;
  int length = request->length == 16 ? 16 : 4;
  address_entry* entry = find_address(service, request->address, length);
  if (!entry) {
    ++service->counts.failed;  // no memory: no name this time
    service->answered(request, nullptr);
    return;
  }
  bool settled =
      entry->state == STATE_NAME || entry->state == STATE_NONE || entry->state == STATE_TRY_AGAIN;
  bool stale = settled && service->clock_ms() >= entry->settled.expires_ms;
  if (settled && !stale) {
    ++service->counts.from_cache;
    list_remove(&service->used_addresses, entry);
    list_push_newest(&service->used_addresses, entry);
    service->answered(request, entry->settled.name);
    return;
  }
  if (stale) {
    // Aged: asked again, out of the list while it is.
    list_remove(&service->used_addresses, entry);
    if (entry->state == STATE_NAME)
      free(entry->settled.name);
  }
  if (entry->state != STATE_NEW && !stale) {
    ++service->counts.from_cache;  // asked already: waits for that answer
    request->next = entry->pending.waiters;
    entry->pending.waiters = request;
    return;
  }
  request->next = nullptr;
  entry->pending.waiters = request;
  entry->pending.check = nullptr;
  ++service->unanswered;
  const char* kept_name;
  int64_t left_s;
  if (service->file &&
      cache_file_find(service->file, file_time_s(service, service->clock_ms()), entry->address,
                      entry->length, service->verify, &kept_name, &left_s)) {
    ++service->counts.from_file;
    settle(service, entry, kept_name ? STATE_NAME : STATE_NONE, kept_name, left_s * 1000);
    return;
  }
  if (service->in_flight < service->concurrency && service->waiting.empty()) {
    ask_reverse(service, entry);
  } else {
    entry->state = STATE_WAITING;
    service->waiting.push_back(entry);
  }
}

void name_service_run(name_service* service, int64_t wait_ms) {
  // Answers queued for the file are written within a second or so, even
  // while nothing else happens (tail -f); and no read of the file stays
  // open while the engine waits.
  if (service->file) {
    int64_t now = service->clock_ms();
    cache_file_write(service->file, now, false);
    int64_t due = cache_file_due_ms(service->file, now);
    if (due >= 0 && (wait_ms < 0 || due < wait_ms))
      wait_ms = due;
  }
  service->engine->run(wait_ms);
  start_waiting(service);
}

int name_service_in_flight(const name_service* service) {
  return service->in_flight;
}

int name_service_busy(const name_service* service) {
  return service->unanswered > 0;
}

void name_service_get_counts(const name_service* service, name_service_counts* counts) {
  *counts = service->counts;
}
