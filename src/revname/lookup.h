// The lookup engine: one record per address, the resolver that turns a
// record into the text revname prints, and the two thread bodies that
// resolve a whole list of records concurrently.
#ifndef REVNAME_REVNAME_LOOKUP_H_
#define REVNAME_REVNAME_LOOKUP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

// One address to resolve; a new record has no address, result or next.
// The owner of the record owns address (except in single-address mode,
// where it is the command-line argument) and the result once it is set.
struct lookup_record {
  char* address = nullptr;  // NUL-terminated text, or null when its copy failed
  // Null until the resolver stores the text to print, with a release
  // store that hands the record back to whoever waits for it.
  std::atomic<char*> result{nullptr};
  lookup_record* next = nullptr;  // following record of an address file, or null
};

// Upper bounds on worker threads alive and on lookups in progress.
const int32_t MAX_WORKERS = 256;
const int32_t MAX_LOOKUPS = 256;

// Stack size the engine asks for each of its threads; the platform may
// raise it to its own safe minimum.
const size_t WORKER_STACK_SIZE = 4096;

// Workers started and not yet finished; may stand one below the truth
// for a moment, as the dispatcher counts a worker after its start.
extern std::atomic<int32_t> active_workers;

// Workers that hold one of the MAX_LOOKUPS lookup slots.
extern std::atomic<int32_t> active_lookups;

// Adds delta (+1 or -1) atomically; answers the value it produced.
int32_t add_to_counter(std::atomic<int32_t>* counter, int32_t delta);

// Resolves one record and stores its result: 0 when a host name was
// found, 1 when the address text stands in for it, -21 when the record
// was refused (no record, no address, or a result already set).
int resolve_record(lookup_record* record);

// Cleans a chosen text in place for printing: drops every trailing CR and
// LF and masks each byte below 31 or above 127 as '?'. Answers its length.
size_t clean_result_text(char* text);

// Thread body: starts one worker per record of the list that begins at
// argument (a lookup_record*, or null), resolving a record itself when
// its worker cannot be started; ends its thread at the end of the list.
void lookup_dispatcher(void* argument);

// Thread body: takes a lookup slot, resolves its one record (argument, a
// lookup_record*), gives the slot back and ends its thread.
void lookup_worker(void* argument);

#endif  // REVNAME_REVNAME_LOOKUP_H_
