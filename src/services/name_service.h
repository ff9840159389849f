// Names of addresses for a stream of requests, over a lookup engine: each
// address is looked up once while its answer stands (a name a week, a
// definite "none" a day, a temporary failure a minute), requests for an
// address being looked up wait for that answer, and a name is given only
// when its own forward lookup holds the address (unless the check is off).
// Everything runs on one thread, the one that runs the engine.
#ifndef REVNAME_SERVICES_NAME_SERVICE_H_
#define REVNAME_SERVICES_NAME_SERVICE_H_

#include <cstddef>
#include <cstdint>

#include "services/cache_file.h"
#include "services/engine.h"

// A request, owned by the caller until it is answered.
struct name_request {
  unsigned char address[16];
  int length;          // 4 or 16
  name_request* next;  // the service's own link while the request waits
};

// Called once for each request: the name to print, or null when there is
// none; the text is valid during the call only.
typedef void (*name_answered)(name_request* request, const char* name);

struct name_service_counts {
  uint64_t asked;            // requests
  uint64_t from_cache;       // answered by an answer known or already asked for
  uint64_t from_file;        // answered from the cache file
  uint64_t reverse_lookups;  // reverse lookups made
  uint64_t forward_lookups;  // forward lookups made to check names
  uint64_t names_checked;    // names whose forward answer was compared with the address
  uint64_t names_refused;    // of those, names whose forward answer does not hold the address
  uint64_t failed;           // lookups that ended in a temporary failure
  uint64_t evicted;          // answers let go to keep within the bound
};

struct name_service;

// A service over a started engine with at most `concurrency` reverse
// lookups in flight; checks names forward when verify is set. Null when
// there was no memory.
name_service* name_service_create(const lookup_engine* engine, int concurrency, bool verify,
                                  name_answered answered);

// Keeps at most most_entries addresses and most_entries names (0: no
// bound), letting the least recently used answers go first.
void name_service_bound(name_service* service, size_t most_entries);

// Names (and forward answers) stand this long before they are asked again
// (default: 7 days).
void name_service_keep_names(name_service* service, int64_t milliseconds);

// Asks `file` for an address before the engine, and keeps there what the
// engine answers, but for temporary failures (null: no file); now_s is the
// time (seconds since 1970) at this moment of the service's clock, from
// which the file's time goes on.
void name_service_use_file(name_service* service, cache_file* file, int64_t now_s);

// Closes the file given to the service (see cache_file_close) at the
// file's time, once the service has run for the last time; nothing when
// it has none.
void name_service_close_file(name_service* service);

// Replaces the clock by which answers age (milliseconds; for tests).
void name_service_use_clock(name_service* service, int64_t (*clock_ms)());

// Releases a service and all it keeps; requests still waiting are not
// answered, and the engine must not answer its lookups afterwards.
void name_service_destroy(name_service* service);

// Takes a request; answers it at once when the answer is known, else from
// a later name_service_run.
void name_service_ask(name_service* service, name_request* request);

// Runs the engine once (see lookup_engine::run) and answers the requests
// whose lookups ended.
void name_service_run(name_service* service, int64_t wait_ms);

// Lookups asked of the engine and not answered yet.
int name_service_in_flight(const name_service* service);

// 1 while requests wait for an answer, 0 when none does.
int name_service_busy(const name_service* service);

// What the service has done since it was made.
void name_service_get_counts(const name_service* service, name_service_counts* counts);

#endif  // REVNAME_SERVICES_NAME_SERVICE_H_
