// The platform layer over POSIX and glibc: streams, address text, and the
// system services that the thread pool and the answer cache build on.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "os/platform.h"
#include "os/system.h"

struct system_lock {
  pthread_mutex_t mutex;
};

struct system_condition {
  pthread_cond_t condition;
};

struct system_semaphore {
  sem_t count;
};

namespace {

// Threads get at least this much stack, whatever the engine asks for.
// glibc's resolver alone peaks near 16 KiB under a DNS lookup, and other
// name-service modules a system may load need more; 256 KiB costs only
// address space, as untouched pages are never backed by memory.
const size_t SAFE_THREAD_STACK_SIZE = 256 * 1024;

// gethostbyaddr_r keeps the host entry's texts in a caller's buffer;
// when it is too small the call answers ERANGE and is made again with a
// larger one, up to a bound that no sane host entry reaches.
const size_t FIRST_HOST_BUFFER_SIZE = 1024;
const size_t LAST_HOST_BUFFER_SIZE = 1024 * 1024;

// Files a run may hold open at once: a socket for each of 256 lookups in
// flight and of 256 abandoned ones, and a few of its own.
const rlim_t FILES_NEEDED = 2 * 256 + 64;

struct thread_start {
  void (*body)(void* argument);
  void* argument;
};

void* run_thread(void* start_argument) {
  thread_start start = *static_cast<thread_start*>(start_argument);
  free(start_argument);
  // These threads are batch work to the scheduler: one that is woken (a
  // worker given its record, a lookup thread its address, a caller its
  // answer) no longer takes the processor from the thread that woke it,
  // which is about to wait itself or, for the dispatcher, has the next
  // worker to start. Without it, the dispatcher of a run of 100,000
  // addresses answered at once was put aside 8,000 times. Where the
  // system refuses, the thread runs as it is.
  sched_param no_priority = {};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &no_priority);
  start.body(start.argument);
  return nullptr;
}

char program_path[PATH_MAX + 1];

// The time-out of one try, the attempts and the servers of the resolver's
// configuration (resolv.conf and RES_OPTIONS), as the resolver reads it.
void read_resolver_timing(int* seconds_per_try, int* attempts, int* servers) {
  *seconds_per_try = RES_TIMEOUT;
  *attempts = RES_DFLRETRY;
  *servers = 1;
  // The calling thread's own resolver state, read as the resolver reads
  // it (res_ninit on a state of ours would leave its configuration behind).
  if (res_init() == 0) {
    *seconds_per_try = _res.retrans;
    *attempts = _res.retry;
    if (_res.nscount > 0)
      *servers = _res.nscount;
  }
}

// What glibc's resolver allows a lookup when no server ever answers over
// UDP, as its configuration says: each of the attempts tries every server
// in turn, the first with the configured time-out and server n with
// (time-out << n) / servers seconds, but never less than 1 s.
int64_t resolver_give_up_ms() {
  int seconds_per_try, attempts, servers;
  read_resolver_timing(&seconds_per_try, &attempts, &servers);
  int64_t seconds = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    for (int server = 0; server < servers; ++server) {
      int64_t try_seconds = static_cast<int64_t>(seconds_per_try) << server;
      if (server > 0)
        try_seconds /= servers;
      seconds += try_seconds > 0 ? try_seconds : 1;
    }
  }
  return seconds * 1000;
}

// Makes the process's table of open files large enough for descriptor
// `highest` now, while the process has a single thread. Grown later, when
// hundreds of lookups open sockets at once, each growth of the table makes
// the threads that open files meanwhile wait for the kernel to be sure no
// other thread still reads the old table, several times over in the first
// answers of a run (bench/README.md has how long).
void grow_file_table(int highest) {
  int any = open("/", O_RDONLY | O_CLOEXEC);
  if (any < 0)
    return;
  int high = fcntl(any, F_DUPFD_CLOEXEC, highest);
  if (high >= 0)
    close(high);
  close(any);
}

// A time of system_clock_ms as a timespec of the monotonic clock.
timespec time_of_ms(int64_t ms) {
  timespec time;
  time.tv_sec = static_cast<time_t>(ms / 1000);
  time.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return time;
}

}  // namespace

int platform_socket_start() {
  // A stalled lookup keeps its socket open after its caller went on, so
  // make sure the limit on open files leaves room for them.
  rlim_t usable = FILES_NEEDED;
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < FILES_NEEDED && files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        files = raised;
    }
    if (files.rlim_cur < usable)
      usable = files.rlim_cur;
  }
  grow_file_table(static_cast<int>(usable) - 1);
  return 0;
}

void platform_socket_stop() {}

void platform_setup_streams() {
  if (isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOLBF, 4096);
  else
    setvbuf(stdout, nullptr, _IOFBF, 4096);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

const char* platform_program_path(const char* argv0) {
  ssize_t length = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
  if (length > 0) {
    program_path[length] = '\0';
    return program_path;
  }
  return argv0 ? argv0 : "revname";
}

uint32_t platform_parse_ipv4(const char* text) {
  // glibc's inet_addr stops at white space after the address, as the
  // line end of a file record needs.
  return inet_addr(text);
}

void platform_yield() {
  sched_yield();
}

system_lock* system_lock_create() {
  system_lock* lock = static_cast<system_lock*>(malloc(sizeof(system_lock)));
  if (!lock)
    return nullptr;
  // Locks are held for a few instructions by hundreds of threads, so a
  // waiter spins a little before it sleeps: a sleep and a wake-up cost
  // more than the wait.
  pthread_mutexattr_t attributes;
  int failed = pthread_mutexattr_init(&attributes);
  if (!failed) {
    failed = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP) ||
             pthread_mutex_init(&lock->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (failed) {
    free(lock);
    return nullptr;
  }
  return lock;
}

void system_lock_destroy(system_lock* lock) {
  pthread_mutex_destroy(&lock->mutex);
  free(lock);
}

void system_lock_acquire(system_lock* lock) {
  pthread_mutex_lock(&lock->mutex);
}

void system_lock_release(system_lock* lock) {
  pthread_mutex_unlock(&lock->mutex);
}

system_condition* system_condition_create() {
  system_condition* signal = static_cast<system_condition*>(malloc(sizeof(system_condition)));
  if (!signal)
    return nullptr;
  // Deadlines are on the monotonic clock, which setting the time of day
  // does not move.
  pthread_condattr_t attributes;
  int failed = pthread_condattr_init(&attributes);
  if (!failed) {
    failed = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) ||
             pthread_cond_init(&signal->condition, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (failed) {
    free(signal);
    return nullptr;
  }
  return signal;
}

void system_condition_destroy(system_condition* signal) {
  pthread_cond_destroy(&signal->condition);
  free(signal);
}

int system_condition_wait(system_condition* signal, system_lock* lock, int64_t deadline_ms) {
  if (deadline_ms < 0) {
    pthread_cond_wait(&signal->condition, &lock->mutex);
    return 0;
  }
  timespec until = time_of_ms(deadline_ms);
  return pthread_cond_timedwait(&signal->condition, &lock->mutex, &until) == ETIMEDOUT ? 1 : 0;
}

void system_condition_wake_all(system_condition* signal) {
  pthread_cond_broadcast(&signal->condition);
}

system_semaphore* system_semaphore_create() {
  system_semaphore* event = static_cast<system_semaphore*>(malloc(sizeof(system_semaphore)));
  if (event && sem_init(&event->count, 0, 0) != 0) {
    free(event);
    return nullptr;
  }
  return event;
}

void system_semaphore_destroy(system_semaphore* event) {
  sem_destroy(&event->count);
  free(event);
}

int system_semaphore_wait(system_semaphore* event, int64_t deadline_ms) {
  timespec until = time_of_ms(deadline_ms);
  for (;;) {
    // Deadlines are on the monotonic clock, which setting the time of day
    // does not move.
    int failed = deadline_ms < 0 ? sem_wait(&event->count)
                                 : sem_clockwait(&event->count, CLOCK_MONOTONIC, &until);
    if (!failed)
      return 0;
    if (errno == ETIMEDOUT)
      return 1;
    // EINTR: a signal handler ran; wait on.
  }
}

void system_semaphore_post(system_semaphore* event) {
  sem_post(&event->count);
}

bool system_random_bytes(void* bytes, size_t size) {
  unsigned char* at = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

unsigned long system_process_id() {
  return static_cast<unsigned long>(getpid());
}

// A hard link fails when the name exists, so a file that another process
// published meanwhile is never replaced.
int system_publish_file(const char* made, const char* path) {
  if (link(made, path) != 0)
    return errno == EEXIST ? 1 : -1;
  unlink(made);
  return 0;
}

int64_t system_clock_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int system_create_thread(void (*body)(void* argument), void* argument, size_t stack_size) {
  thread_start* start = static_cast<thread_start*>(malloc(sizeof(thread_start)));
  if (!start)
    return 0;
  start->body = body;
  start->argument = argument;

  size_t page = 4096;
  size_t size = (stack_size + page - 1) / page * page;
  if (size < SAFE_THREAD_STACK_SIZE)
    size = SAFE_THREAD_STACK_SIZE;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
    size = PTHREAD_STACK_MIN;

  pthread_attr_t attributes;
  pthread_t thread;
  int failed = pthread_attr_init(&attributes);
  if (!failed) {
    failed = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) ||
             pthread_attr_setstacksize(&attributes, size) ||
             pthread_create(&thread, &attributes, run_thread, start);
    pthread_attr_destroy(&attributes);
  }
  if (failed) {
    free(start);
    return 0;
  }
  return 1;
}

int system_reverse_lookup(const unsigned char* address, int length, char** name) {
  *name = nullptr;
  int family = length == 16 ? AF_INET6 : AF_INET;
  size_t size = FIRST_HOST_BUFFER_SIZE;
  char* buffer = static_cast<char*>(malloc(size));
  int answer = SYSTEM_TRY_AGAIN;
  while (buffer) {
    hostent entry;
    hostent* found = nullptr;
    int lookup_error = 0;
    int failed = gethostbyaddr_r(address, static_cast<socklen_t>(length), family, &entry, buffer,
                                 size, &found, &lookup_error);
    if (failed == ERANGE && size < LAST_HOST_BUFFER_SIZE) {
      size *= 2;
      char* larger = static_cast<char*>(realloc(buffer, size));
      if (!larger)
        break;
      buffer = larger;
      continue;
    }
    if (failed == 0 && found && found->h_name) {
      *name = strdup(found->h_name);
      answer = *name ? SYSTEM_NAME : SYSTEM_TRY_AGAIN;
    } else if (failed == 0 && found) {
      answer = SYSTEM_NO_NAME;
    } else if (failed == ERANGE ||
               (!found && (lookup_error == HOST_NOT_FOUND || lookup_error == NO_DATA))) {
      // No such name, no record of that kind, or a host entry too large
      // to be sane: asking again would answer the same.
      answer = SYSTEM_NO_NAME;
    }
    break;
  }
  free(buffer);
  return answer;
}

int system_forward_lookup(const char* name, int length, unsigned char** addresses, int* count) {
  *addresses = nullptr;
  *count = 0;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = length == 16 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  int failed = getaddrinfo(name, nullptr, &hints, &found);
  if (failed != 0)
    return failed == EAI_NONAME || failed == EAI_NODATA ? SYSTEM_NO_NAME : SYSTEM_TRY_AGAIN;
  int total = 0;
  for (addrinfo* at = found; at; at = at->ai_next)
    ++total;
  unsigned char* bytes =
      static_cast<unsigned char*>(malloc(static_cast<size_t>(total) * length + 1));
  for (addrinfo* at = found; bytes && at; at = at->ai_next) {
    const void* address =
        length == 16
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr);
    memcpy(bytes + *count * length, address, static_cast<size_t>(length));
    ++*count;
  }
  freeaddrinfo(found);
  *addresses = bytes;
  return bytes && total > 0 ? SYSTEM_NAME : bytes ? SYSTEM_NO_NAME : SYSTEM_TRY_AGAIN;
}

int64_t system_lookup_deadline_ms() {
  // The resolver's own give-up time and one second more, so that the
  // deadline only cuts off what the resolver would never end by itself.
  static const int64_t deadline_ms = resolver_give_up_ms() + 1000;
  return deadline_ms;
}

void system_error_text(int error, char* text, size_t size) {
  snprintf(text, size, "%s", strerror(error));
}

void system_resolver_timing(int* try_ms, int* attempts) {
  int seconds_per_try, servers;
  read_resolver_timing(&seconds_per_try, attempts, &servers);
  *try_ms = seconds_per_try * 1000;
}

void system_hosts_path(char* path, size_t size) {
  snprintf(path, size, "%s", "/etc/hosts");
}

long system_receive_buffer_granted(long asked) {
  // Linux caps what is asked at net.core.rmem_max, then doubles it for its
  // own bookkeeping.
  long largest = 0;
  FILE* file = fopen("/proc/sys/net/core/rmem_max", "r");
  if (file) {
    if (fscanf(file, "%ld", &largest) != 1)
      largest = 0;
    fclose(file);
  }
  return largest > 0 ? 2 * (asked < largest ? asked : largest) : 0;
}

int system_processor_count() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return CPU_COUNT(&allowed);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int platform_open_input(const char* path) {
  if (!path || strcmp(path, "-") == 0)
    return STDIN_FILENO;
  int handle;
  do {
    handle = open(path, O_RDONLY | O_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  return handle;
}

namespace {

// The process's stop requests: what the signal handler may touch, and the
// writer's thread too (lock-free atomics are safe in a handler).
std::atomic<int> stop_signal{0};
std::atomic<int> stop_asked{0};
int stop_pipe[2] = {-1, -1};  // written once a stop is asked, read by no one

void ask_stop() {
  stop_asked = 1;
  if (stop_pipe[1] >= 0) {
    char one = 1;
    ssize_t ignored = write(stop_pipe[1], &one, 1);
    (void)ignored;
  }
}

void on_stop_signal(int number) {
  if (stop_asked && stop_signal)
    _exit(128 + number);  // a second signal: at once
  stop_signal = number;
  ask_stop();
}

// SIGUSR1 asks for the counts of the run so far, as dd's does.
std::atomic<int> stats_asked{0};

void on_stats_signal(int) {
  stats_asked = 1;
}

}  // namespace

int platform_catch_stop_signals() {
  if (pipe(stop_pipe) != 0)
    return -1;
  fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
  fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &action, nullptr) != 0)
    return -1;
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(number, &action, nullptr) != 0)
      return -1;
  }
  // (reads and waits go on after it)
  action.sa_handler = on_stats_signal;
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) != 0)
    return -1;
  return 0;
}

bool platform_stats_asked() {
  return stats_asked.exchange(0) != 0;
}

int platform_stop_signal() {
  return stop_signal;
}

void platform_stop_reading() {
  ask_stop();
}

bool platform_stop_asked() {
  return stop_asked != 0;
}

namespace {

// A pipe or socket whose reader has gone reports an error to poll with no
// event asked for; a file or a terminal reports none.
bool output_reader_gone(short revents) {
  return (revents & (POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool platform_output_closed() {
  pollfd output = {STDOUT_FILENO, 0, 0};
  return poll(&output, 1, 0) > 0 && output_reader_gone(output.revents);
}

long platform_read_input(int handle, void* buffer, size_t size) {
  for (;;) {
    if (stop_asked)
      return PLATFORM_READ_STOPPED;
    if (stop_pipe[0] >= 0) {
      // Waits for the input, for a stop or for the output's reader to go
      // (tail -f | revname-log | head), whichever comes first.
      pollfd waits[3] = {{handle, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
      if (poll(waits, 3, -1) < 0 && errno != EINTR)
        return -1;
      if (stop_asked || waits[1].revents || output_reader_gone(waits[2].revents))
        return PLATFORM_READ_STOPPED;
      if (!waits[0].revents)
        continue;
    }
    ssize_t got = read(handle, buffer, size);
    if (got >= 0 || errno != EINTR)
      return static_cast<long>(got);
  }
}

void platform_close_input(int handle) {
  if (handle != STDIN_FILENO)
    close(handle);
}

int platform_is_terminal(int stream) {
  return isatty(stream == 1 ? STDOUT_FILENO : STDERR_FILENO);
}

const char* platform_error_text() {
  return strerror(errno);
}

void platform_setup_binary_output() {
  setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void system_set_environment(const char* name, const char* value) {
  setenv(name, value, 1);
}
