// The answers of a run, by address and by name, and the forward check.
//
// An address goes NEW -> (WAITING for a slot) -> ASKING (its reverse
// lookup) -> CHECKING (the forward lookups of its names, in answer order,
// until one holds the address) -> NAME, NONE or TRY_AGAIN. Forward
// answers are kept by name, so that a name shared by many addresses is
// asked once.
#include "services/name_service.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace {

// How long a temporary failure stands before it is asked again.
const int64_t TRY_AGAIN_AFTER_MS = 60 * 1000;

enum entry_state { STATE_NEW, STATE_WAITING, STATE_ASKING, STATE_CHECKING, STATE_NAME, STATE_NONE,
                   STATE_TRY_AGAIN };

struct address_key {
  unsigned char bytes[16];
  int length;
  bool operator==(const address_key& other) const {
    return length == other.length && memcmp(bytes, other.bytes, static_cast<size_t>(length)) == 0;
  }
};

struct address_key_hash {
  size_t operator()(const address_key& key) const {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (int i = 0; i < key.length; ++i)
      hash = (hash ^ key.bytes[i]) * 1099511628211ull;
    return static_cast<size_t>(hash ^ (hash >> 32));
  }
};

struct name_check;

struct address_entry {
  unsigned char state;
  char* name;              // STATE_NAME
  int64_t retry_at_ms;     // STATE_TRY_AGAIN
  name_request* waiters;   // requests waiting for the answer
  name_check* check;       // STATE_CHECKING
};

typedef std::unordered_map<address_key, address_entry, address_key_hash> address_map;
typedef address_map::value_type address_slot;

// The names of an address being checked, and which one is asked.
struct name_check {
  name_service* service;
  address_slot* slot;
  std::vector<std::string> names;
  size_t at;
  bool try_again;     // a forward lookup failed for now
  name_check* next;   // the following check waiting on the same forward answer
};

struct forward_entry {
  unsigned char state;  // STATE_ASKING, STATE_NAME (addresses found), STATE_NONE, STATE_TRY_AGAIN
  int count;
  unsigned char first[16];  // the first address; the rest in more
  unsigned char* more;
  int64_t retry_at_ms;
  name_check* waiters;
};

typedef std::unordered_map<std::string, forward_entry> forward_map;
typedef forward_map::value_type forward_slot;

}  // namespace

struct name_service {
  const lookup_engine* engine;
  int concurrency;
  bool verify;
  name_answered answered;
  address_map addresses;
  forward_map forwards;
  std::deque<address_slot*> waiting;  // for a slot, in the order they came
  int in_flight;                      // lookups asked of the engine and not answered
  int unanswered;                     // entries with waiters
  name_service_counts counts;
  std::vector<name_check*> spare_checks;  // settled, kept for reuse with their room
  std::string key;                        // room for a forward key
};

namespace {

// The forward cache's key: the name in lower case (names are compared
// without case) and the address length; made in the service's own room.
const std::string& forward_key(name_service* service, const std::string& name, int length) {
  std::string& key = service->key;
  key.assign(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  key.push_back(static_cast<char>(length));
  return key;
}

bool forward_holds(const forward_entry& entry, const unsigned char* address, int length) {
  for (int i = 0; i < entry.count; ++i) {
    const unsigned char* at = i == 0 ? entry.first : entry.more + (i - 1) * length;
    if (memcmp(at, address, static_cast<size_t>(length)) == 0)
      return true;
  }
  return false;
}

void start_waiting(name_service* service);

// Gives an address its answer and hands it to every request waiting.
void settle(name_service* service, address_slot* slot, int state, const char* name) {
  address_entry& entry = slot->second;
  entry.state = static_cast<unsigned char>(state);
  if (state == STATE_NAME) {
    size_t length = strlen(name);
    entry.name = static_cast<char*>(malloc(length + 1));
    if (entry.name)
      memcpy(entry.name, name, length + 1);
    else
      entry.state = STATE_TRY_AGAIN;  // no memory: asked again later
  }
  if (entry.state == STATE_TRY_AGAIN) {
    entry.retry_at_ms = platform_clock_ms() + TRY_AGAIN_AFTER_MS;
    ++service->counts.failed;
  }
  if (entry.check)
    service->spare_checks.push_back(entry.check);
  entry.check = nullptr;
  name_request* request = entry.waiters;
  entry.waiters = nullptr;
  --service->unanswered;
  const char* shown = entry.state == STATE_NAME ? entry.name : nullptr;
  while (request) {
    name_request* next = request->next;
    service->answered(request, shown);
    request = next;
  }
}

void forward_answered(void* context, const engine_answer* answer);

// Goes on with an address's names from check->at: settles it when a name
// holds it or none is left, or waits for the next forward answer.
void go_on_checking(name_check* check) {
  name_service* service = check->service;
  const address_key& key = check->slot->first;
  for (; check->at < check->names.size(); ++check->at) {
    const std::string& name = check->names[check->at];
    if (name.empty())
      continue;
    const std::string& wanted = forward_key(service, name, key.length);
    auto known = service->forwards.find(wanted);
    if (known == service->forwards.end()) {
      known = service->forwards.emplace(wanted, forward_entry()).first;
      memset(&known->second, 0, sizeof known->second);
      known->second.state = STATE_NEW;
    }
    forward_entry& entry = known->second;
    if (entry.state == STATE_NEW ||
        (entry.state == STATE_TRY_AGAIN && platform_clock_ms() >= entry.retry_at_ms)) {
      entry.state = STATE_ASKING;
      check->next = nullptr;
      entry.waiters = check;
      ++service->in_flight;
      ++service->counts.forward_lookups;
      service->engine->ask_forward(name.c_str(), key.length, forward_answered, &*known);
      return;
    }
    if (entry.state == STATE_ASKING) {
      check->next = entry.waiters;
      entry.waiters = check;
      return;
    }
    if (entry.state == STATE_TRY_AGAIN) {
      check->try_again = true;
      continue;
    }
    ++service->counts.names_checked;
    if (entry.state == STATE_NAME && forward_holds(entry, key.bytes, key.length)) {
      settle(service, check->slot, STATE_NAME, name.c_str());
      return;
    }
    ++service->counts.names_refused;
  }
  settle(service, check->slot, check->try_again ? STATE_TRY_AGAIN : STATE_NONE, nullptr);
}

void forward_answered(void* context, const engine_answer* answer) {
  forward_slot* slot = static_cast<forward_slot*>(context);
  forward_entry& entry = slot->second;
  int length = static_cast<unsigned char>(slot->first.back());
  name_check* waiters = entry.waiters;
  name_service* service = waiters ? waiters->service : nullptr;
  entry.waiters = nullptr;
  if (answer->status == ENGINE_FOUND && answer->count > 0) {
    entry.state = STATE_NAME;
    entry.count = answer->count;
    memcpy(entry.first, answer->addresses, static_cast<size_t>(length));
    if (answer->count > 1) {
      size_t rest = static_cast<size_t>(answer->count - 1) * length;
      entry.more = static_cast<unsigned char*>(malloc(rest));
      if (entry.more)
        memcpy(entry.more, answer->addresses + length, rest);
      else
        entry.count = 1;
    }
  } else if (answer->status == ENGINE_TRY_AGAIN) {
    entry.state = STATE_TRY_AGAIN;
    entry.retry_at_ms = platform_clock_ms() + TRY_AGAIN_AFTER_MS;
  } else {
    entry.state = STATE_NONE;
  }
  if (!service)
    return;
  --service->in_flight;
  if (entry.state == STATE_TRY_AGAIN)
    ++service->counts.failed;
  while (waiters) {
    name_check* next = waiters->next;
    go_on_checking(waiters);
    waiters = next;
  }
  start_waiting(service);
}

void reverse_answered(void* context, const engine_answer* answer) {
  address_slot* slot = static_cast<address_slot*>(context);
  name_service* service = slot->second.check->service;
  --service->in_flight;
  if (answer->status == ENGINE_FOUND && answer->count > 0 && !service->verify) {
    settle(service, slot, STATE_NAME, answer->names[0]);
  } else if (answer->status == ENGINE_FOUND && answer->count > 0) {
    name_check* check = slot->second.check;
    check->names.assign(answer->names, answer->names + answer->count);
    slot->second.state = STATE_CHECKING;
    go_on_checking(check);
  } else {
    settle(service, slot, answer->status == ENGINE_TRY_AGAIN ? STATE_TRY_AGAIN : STATE_NONE,
           nullptr);
  }
  start_waiting(service);
}

void ask_reverse(name_service* service, address_slot* slot) {
  address_entry& entry = slot->second;
  entry.state = STATE_ASKING;
  // The check record carries the service until the answer comes.
  name_check* check;
  if (service->spare_checks.empty()) {
    check = new name_check;
  } else {
    check = service->spare_checks.back();
    service->spare_checks.pop_back();
  }
  check->service = service;
  check->slot = slot;
  check->names.clear();
  check->at = 0;
  check->try_again = false;
  check->next = nullptr;
  entry.check = check;
  ++service->in_flight;
  ++service->counts.reverse_lookups;
  service->engine->ask_reverse(slot->first.bytes, slot->first.length, reverse_answered, slot);
}

void start_waiting(name_service* service) {
  while (!service->waiting.empty() && service->in_flight < service->concurrency) {
    address_slot* slot = service->waiting.front();
    service->waiting.pop_front();
    ask_reverse(service, slot);
  }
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
  memset(&service->counts, 0, sizeof service->counts);
  return service;
}

void name_service_ask(name_service* service, name_request* request) {
  ++service->counts.asked;
  address_key key;
  memset(&key, 0, sizeof key);
  key.length = request->length == 16 ? 16 : 4;
  memcpy(key.bytes, request->address, static_cast<size_t>(key.length));
  auto found = service->addresses.try_emplace(key);
  address_slot* slot = &*found.first;
  address_entry& entry = slot->second;
  if (found.second)
    memset(&entry, 0, sizeof entry);  // STATE_NEW
  bool stale = entry.state == STATE_TRY_AGAIN && platform_clock_ms() >= entry.retry_at_ms;
  if (entry.state == STATE_NAME || entry.state == STATE_NONE ||
      (entry.state == STATE_TRY_AGAIN && !stale)) {
    ++service->counts.from_cache;
    service->answered(request, entry.state == STATE_NAME ? entry.name : nullptr);
    return;
  }
  request->next = entry.waiters;
  entry.waiters = request;
  if (entry.state != STATE_NEW && !stale) {
    ++service->counts.from_cache;  // asked already: waits for that answer
    return;
  }
  ++service->unanswered;
  if (service->in_flight < service->concurrency && service->waiting.empty()) {
    ask_reverse(service, slot);
  } else {
    entry.state = STATE_WAITING;
    service->waiting.push_back(slot);
  }
}

void name_service_run(name_service* service, int64_t wait_ms) {
  service->engine->run(wait_ms);
  start_waiting(service);
}

int name_service_busy(const name_service* service) {
  return service->unanswered > 0;
}

void name_service_get_counts(const name_service* service, name_service_counts* counts) {
  *counts = service->counts;
}
