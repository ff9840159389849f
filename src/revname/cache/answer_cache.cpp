// Reverse lookups through an answer cache shared by every thread, with a
// deadline on each lookup.
//
// Logs repeat their client addresses, so each address is asked of the
// system's resolver once: a name, or a definite "no name", is kept for the
// rest of the run; a temporary failure is kept for a while and then asked
// again. A request for an address that is being looked up waits for that
// answer instead of sending a query of its own.
//
// The system's lookup can block for as long as a name server likes (glibc
// reads a TCP answer with no time-out), so it runs on a lookup thread of
// its own and callers wait for it with a deadline. A lookup past its
// deadline is abandoned: its callers get a temporary failure and go on,
// and the lookup thread finishes the call by itself later; a definite
// answer it brings then still goes into the cache.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "revname/cache/answer_cache.h"

#include "net/keyed_hash.h"
#include "os/clock.h"
#include "os/locks.h"
#include "os/lookups.h"
#include "os/threads.h"

namespace {

// How long a temporary failure stands before the address is asked again.
const int64_t TRY_AGAIN_AFTER_MS = 60 * 1000;

// Abandoned lookups still running at most; past this a lookup fails at
// once as temporary, as each one holds a thread and a socket.
const int MAX_ABANDONED_LOOKUPS = 256;

// Stack asked for a lookup thread; src/os raises it to what
// its resolver needs.
const size_t LOOKUP_STACK_SIZE = 4096;

const int MAX_KEY_LENGTH = 16;

// The cache is split by address into shards with a lock each, so that
// hundreds of threads looking up different addresses rarely meet.
const size_t SHARD_COUNT = 64;

enum entry_state { ENTRY_IN_FLIGHT, ENTRY_NAME, ENTRY_NO_NAME, ENTRY_TRY_AGAIN };

struct lookup_job;

// One address of the run. Entries are never released, so a pointer to
// one stays good to the end of the process.
struct cache_entry {
  unsigned char key[MAX_KEY_LENGTH];
  unsigned char key_length;
  unsigned char state;  // an entry_state
  char* name;           // ENTRY_NAME: the name
  lookup_job* job;      // ENTRY_IN_FLIGHT: the lookup its callers wait for
  int64_t retry_at_ms;  // ENTRY_TRY_AGAIN: when to ask again
  cache_entry* next;    // chain of its hash bucket
};

// One lookup of the system's resolver, shared by the thread that runs it
// and every caller waiting for it; the last of them releases it.
struct cache_shard;

struct lookup_job {
  cache_shard* shard;
  cache_entry* entry;
  os_semaphore* done;  // posted once for each waiter when the entry's state moves on
  int64_t deadline_ms;
  // The lookup thread and the callers waiting. Taken under the shard's
  // lock while the entry waits for the job, and so while the lookup
  // thread holds it too; given back by each holder, locked or not.
  std::atomic<int> holders;
  int waiters;     // callers that have waited on done so far
  bool abandoned;  // given up by its callers; the entry no longer waits for it
};

// One part of the cache, and the lock that its entries and their jobs
// are read and written under.
struct cache_shard {
  os_lock* lock;
  cache_entry** buckets;
  size_t bucket_count;
  size_t entry_count;
};

// Lookups abandoned and still running, over all shards.
std::atomic<int> abandoned_lookups{0};

// The shards, made on first use; null when their locks could not be made.
cache_shard* cache_shards() {
  static cache_shard* shards = [] {
    cache_shard* made = static_cast<cache_shard*>(calloc(SHARD_COUNT, sizeof(cache_shard)));
    for (size_t i = 0; made && i < SHARD_COUNT; ++i) {
      made[i].lock = os_lock_create();
      if (!made[i].lock)
        made = nullptr;  // left to the end of the process, as the cache is
    }
    return made;
  }();
  return shards;
}

// The hash of an address, keyed by a secret of the process: the addresses
// of a file cannot be chosen to share a bucket (an unkeyed hash let a
// file of colliding addresses make every lookup a walk of one chain).
size_t address_hash(const unsigned char* key, int length) {
  static const hash_key secret = random_hash_key();
  return static_cast<size_t>(keyed_hash(secret, key, static_cast<size_t>(length)));
}

// The low bits of a hash choose the shard, the bits above them the bucket.
size_t bucket_of(size_t hash, size_t bucket_count) {
  return (hash / SHARD_COUNT) & (bucket_count - 1);
}

// The shard that holds an address, with the address's hash in *hash; null
// when the cache cannot run or the length is no address length.
cache_shard* shard_of(const unsigned char* key, int length, size_t* hash) {
  cache_shard* shards = cache_shards();
  if (!shards || length <= 0 || length > MAX_KEY_LENGTH)
    return nullptr;
  *hash = address_hash(key, length);
  return &shards[*hash % SHARD_COUNT];
}

// The entry of an address in its shard, or null when it has none yet.
cache_entry* existing_entry(cache_shard* cache, size_t hash, const unsigned char* key, int length) {
  if (!cache->buckets)
    return nullptr;
  for (cache_entry* entry = cache->buckets[bucket_of(hash, cache->bucket_count)]; entry;
       entry = entry->next) {
    if (entry->key_length == length && memcmp(entry->key, key, length) == 0)
      return entry;
  }
  return nullptr;
}

// Whether the entry holds a temporary failure that has not yet run out.
bool failure_stands(const cache_entry* entry) {
  return entry->state == ENTRY_TRY_AGAIN && os_clock_ms() < entry->retry_at_ms;
}

// Doubles the buckets once the entries outnumber them: whether it could
// (with no memory the table stays as it is, only slower).
bool grow_buckets(cache_shard* cache) {
  size_t count = cache->bucket_count ? cache->bucket_count * 2 : 64;
  // an array of pointers: their size is meant
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  cache_entry** buckets = static_cast<cache_entry**>(calloc(count, sizeof(cache_entry*)));
  if (!buckets)
    return false;
  for (size_t i = 0; i < cache->bucket_count; ++i) {
    cache_entry* entry = cache->buckets[i];
    while (entry) {
      cache_entry* next = entry->next;
      size_t at = bucket_of(address_hash(entry->key, entry->key_length), count);
      entry->next = buckets[at];
      buckets[at] = entry;
      entry = next;
    }
  }
  free(cache->buckets);
  cache->buckets = buckets;
  cache->bucket_count = count;
  return true;
}

// The entry of an address, made (in the ENTRY_TRY_AGAIN state, due at
// once) when there is none; null when there is no memory for it.
cache_entry* find_entry(cache_shard* cache, size_t hash, const unsigned char* key, int length) {
  cache_entry* found = existing_entry(cache, hash, key, length);
  if (found)
    return found;
  if (cache->entry_count >= cache->bucket_count && !grow_buckets(cache) && !cache->buckets)
    return nullptr;
  size_t at = bucket_of(hash, cache->bucket_count);
  cache_entry* entry = static_cast<cache_entry*>(calloc(1, sizeof(cache_entry)));
  if (!entry)
    return nullptr;
  memcpy(entry->key, key, length);
  entry->key_length = static_cast<unsigned char>(length);
  entry->state = ENTRY_TRY_AGAIN;
  entry->retry_at_ms = OS_LONG_AGO_MS;
  entry->next = cache->buckets[at];
  cache->buckets[at] = entry;
  ++cache->entry_count;
  return entry;
}

// Puts what the system's lookup answered into the entry; takes name.
void store_answer(cache_entry* entry, os_lookup_answer answer, char* name) {
  if (answer == os_lookup_answer::name && name) {
    entry->state = ENTRY_NAME;
    entry->name = name;
    return;
  }
  free(name);
  if (answer == os_lookup_answer::no_name) {
    entry->state = ENTRY_NO_NAME;
  } else {
    entry->state = ENTRY_TRY_AGAIN;
    entry->retry_at_ms = os_clock_ms() + TRY_AGAIN_AFTER_MS;
  }
}

// Lets go of a job; the last holder releases it.
void drop_job(lookup_job* job) {
  if (job->holders.fetch_sub(1, std::memory_order_acq_rel) > 1)
    return;
  os_semaphore_destroy(job->done);
  delete job;
}

// With the shard's lock held: moves the entry on from the job and
// answers how many waiters to wake (after the lock is released, so that
// they do not wake only to wait for it).
int finish_job(lookup_job* job) {
  job->entry->job = nullptr;
  return job->waiters;
}

void wake_waiters(lookup_job* job, int waiters) {
  for (int i = 0; i < waiters; ++i)
    os_semaphore_post(job->done);
}

// Runs the system's lookup of a job and publishes its answer, or, when
// its callers gave up on it, keeps a definite answer for later requests.
void run_lookup(void* argument) {
  lookup_job* job = static_cast<lookup_job*>(argument);
  cache_entry* entry = job->entry;
  char* name = nullptr;
  os_lookup_answer answer = os_reverse_lookup(entry->key, entry->key_length, &name);

  os_lock_guard held(job->shard->lock);
  int waiters = 0;
  if (!job->abandoned) {
    store_answer(entry, answer, name);
    waiters = finish_job(job);
  } else {
    abandoned_lookups.fetch_sub(1);
    if (answer != os_lookup_answer::try_again && entry->state == ENTRY_TRY_AGAIN)
      store_answer(entry, answer, name);
    else
      free(name);
  }
  held.release();
  wake_waiters(job, waiters);
  drop_job(job);
}

// Starts a lookup of the entry, which the caller then waits for: the new
// job (with the caller as one of its holders), or null when none can run.
// Called with the shard's lock held by `held`; may release it for a while.
lookup_job* start_lookup(cache_shard* shard, cache_entry* entry, os_lock_guard* held) {
  if (abandoned_lookups.load() >= MAX_ABANDONED_LOOKUPS)
    return nullptr;
  lookup_job* job = new (std::nothrow) lookup_job();
  if (!job)
    return nullptr;
  job->done = os_semaphore_create();
  if (!job->done) {
    delete job;
    return nullptr;
  }
  job->shard = shard;
  job->entry = entry;
  job->deadline_ms = os_clock_ms() + os_lookup_deadline_ms();
  job->holders.store(2, std::memory_order_relaxed);
  entry->state = ENTRY_IN_FLIGHT;
  entry->job = job;
  // A start may make a new thread, which is slow, so other callers are
  // let in meanwhile; they find the entry in flight and wait for it.
  held->release();
  if (!os_start_thread(run_lookup, job, LOOKUP_STACK_SIZE))
    run_lookup(job);  // no thread to spare: look it up here, with no deadline
  held->acquire();
  return job;
}

// Waits for the job until the entry moves on or the deadline passes, in
// which case the lookup is abandoned and the entry fails for a while.
// Called with the shard's lock held by `held`.
void wait_for_lookup(lookup_job* job, os_lock_guard* held) {
  cache_entry* entry = job->entry;
  while (entry->job == job) {
    ++job->waiters;
    held->release();
    bool timed_out = os_semaphore_wait(job->done, job->deadline_ms) == os_wait::deadline_passed;
    held->acquire();
    if (timed_out && entry->job == job) {
      job->abandoned = true;
      abandoned_lookups.fetch_add(1);
      store_answer(entry, os_lookup_answer::try_again, nullptr);
      // Every waiter but this one; a wake-up left over is released with the job.
      int others = finish_job(job) - 1;
      held->release();
      wake_waiters(job, others);
      held->acquire();
    }
  }
  drop_job(job);
}

// A heap copy of a cached name for one caller, or null without memory.
char* copy_name(const char* name) {
  size_t size = strlen(name) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (copy)
    memcpy(copy, name, size);
  return copy;
}

// The cached lookup of an address of 4 or 16 bytes: a heap copy of its
// name, or null when it has none or none could be had in time.
char* look_up_cached(const unsigned char* address, int length) {
  size_t hash = 0;
  cache_shard* shard = shard_of(address, length, &hash);
  if (!shard)
    return nullptr;
  os_lock_guard held(shard->lock);
  cache_entry* entry = find_entry(shard, hash, address, length);
  char* copy = nullptr;
  while (entry) {
    if (entry->state == ENTRY_NAME) {
      copy = copy_name(entry->name);
      break;
    }
    if (entry->state == ENTRY_NO_NAME)
      break;
    lookup_job* job = nullptr;
    if (entry->state == ENTRY_IN_FLIGHT) {
      job = entry->job;
      ++job->holders;
    } else if (!failure_stands(entry)) {
      job = start_lookup(shard, entry, &held);
    }
    if (!job)
      break;  // a temporary failure that still stands, or no lookup could start
    wait_for_lookup(job, &held);
  }
  return copy;
}

}  // namespace

char* cached_reverse_lookup(const unsigned char address[4]) {
  return look_up_cached(address, 4);
}
