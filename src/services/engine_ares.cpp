// The c-ares engine: one channel, owned by the thread that runs the
// engine, with many queries in flight over one socket per name server.
//
// c-ares reads the name servers of resolv.conf and the order of the hosts
// file and DNS (its "lookup" line, or the hosts: line of nsswitch.conf);
// the time-out and attempts, which c-ares 1.18 does not read there, are
// the system resolver's own reading of them. Queries are made with
// ares_query and read from their raw bytes, so that a time-out or a
// server failure stays apart from a definite "no name" (c-ares's own host
// lookups report both as "not found") and a name with odd bytes reaches
// the caller to be cleaned. The hosts file is read once, at the start.
#include <ares.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "services/dns_answer.h"
#include "services/engine.h"
#include "services/hosts_file.h"
#include "system/system.h"

namespace {

const int CLASS_IN = 1;

// A burst of answers must fit in the socket's receive buffer, or those
// past it are lost and cost a whole retry time-out. The kernel caps what
// is asked at its net.core.rmem_max and then doubles it for its own
// bookkeeping; a small answer takes about 1 KiB of it.
const int RECEIVE_BUFFER_PER_LOOKUP = 1024;
const int SMALLEST_RECEIVE_BUFFER = 4 * 1024 * 1024;
const char* const LARGEST_RECEIVE_BUFFER_FILE = "/proc/sys/net/core/rmem_max";
// Lookups in flight by default at most: beyond this, a log of distinct
// clients gains nothing more here.
const int MOST_DEFAULT_CONCURRENCY = 10000;

const char* const HOSTS_FILE = "/etc/hosts";

// The receive buffer asked for a socket that may hold the answers of
// `concurrency` lookups at once.
long asked_receive_buffer(int concurrency) {
  return std::max<long>(SMALLEST_RECEIVE_BUFFER,
                        static_cast<long>(concurrency) * RECEIVE_BUFFER_PER_LOOKUP);
}

ares_channel channel;
hosts_table hosts;
char lookup_order[8] = "fb";  // 'f' the hosts file, 'b' DNS
int wake_pipe[2] = {-1, -1};

struct watched_socket {
  int fd;
  bool read, write;
};
std::vector<watched_socket> sockets;

// One lookup, from its ask until its answer is handed out.
struct engine_query {
  engine_done done;
  void* context;
  int type;  // DNS_TYPE_PTR, _A or _AAAA
  unsigned char address[16];
  int length;
  std::string name;      // forward: the name asked for
  const char* next_way;  // the next of lookup_order to try
  bool try_again;        // a way failed for now
  int status;
  dns_records records;
};

// Answers ready to be handed out by the next run.
std::vector<engine_query*> ready;

// Queries handed out, kept for reuse with the room their texts had (and
// released at exit with the vector).
std::vector<std::unique_ptr<engine_query>> spare_queries;

// UDP answers are read in batches, one system call for many (recvmmsg),
// where c-ares makes one call for each. Queries go one a call: sent in
// batches, thousands of them would reach the name server faster than it
// can take them, and those past its socket's buffer would be lost. c-ares
// hands its sockets to these functions, which then also make them
// non-blocking and size their receive buffers.
const int BATCH_SIZE = 64;
const size_t LARGEST_DATAGRAM = 4096;

int receive_buffer_size;
std::vector<int> datagram_sockets;

struct receive_batch {
  int fd = -1;
  int count = 0, next = 0;
  unsigned char bytes[BATCH_SIZE][LARGEST_DATAGRAM];
  size_t lengths[BATCH_SIZE];
  sockaddr_storage from[BATCH_SIZE];
  socklen_t from_lengths[BATCH_SIZE];
} receives;

bool is_datagram(int fd) {
  for (int known : datagram_sockets) {
    if (known == fd)
      return true;
  }
  return false;
}

ares_socket_t open_socket(int domain, int type, int protocol, void*) {
  int fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd >= 0 && type == SOCK_DGRAM) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_size, sizeof receive_buffer_size);
    datagram_sockets.push_back(fd);
  }
  return fd;
}

int close_socket(ares_socket_t fd, void*) {
  if (receives.fd == fd)
    receives.fd = -1;
  for (size_t i = 0; i < datagram_sockets.size(); ++i) {
    if (datagram_sockets[i] == fd) {
      datagram_sockets[i] = datagram_sockets.back();
      datagram_sockets.pop_back();
      break;
    }
  }
  return close(fd);
}

int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
  return connect(fd, address, length);
}

ares_ssize_t receive_from(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                          ares_socklen_t* from_length, void*) {
  if (!is_datagram(fd))
    return recvfrom(fd, buffer, size, flags, from, from_length);
  if (receives.fd != fd || receives.next == receives.count) {
    mmsghdr messages[BATCH_SIZE];
    iovec pieces[BATCH_SIZE];
    for (int i = 0; i < BATCH_SIZE; ++i) {
      pieces[i] = {receives.bytes[i], LARGEST_DATAGRAM};
      memset(&messages[i], 0, sizeof messages[i]);
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &receives.from[i];
      messages[i].msg_hdr.msg_namelen = sizeof receives.from[i];
    }
    int got = recvmmsg(fd, messages, BATCH_SIZE, MSG_DONTWAIT, nullptr);
    if (got <= 0)
      return got;  // -1 with errno EAGAIN when nothing is there
    receives.fd = fd;
    receives.count = got;
    receives.next = 0;
    for (int i = 0; i < got; ++i) {
      receives.lengths[i] = messages[i].msg_len;
      receives.from_lengths[i] = messages[i].msg_hdr.msg_namelen;
    }
  }
  int at = receives.next++;
  size_t length = std::min(size, receives.lengths[at]);
  memcpy(buffer, receives.bytes[at], length);
  if (from && from_length) {
    socklen_t copied = std::min(*from_length, receives.from_lengths[at]);
    memcpy(from, &receives.from[at], copied);
    *from_length = receives.from_lengths[at];
  }
  return static_cast<ares_ssize_t>(length);
}

ares_ssize_t send_pieces(ares_socket_t fd, const iovec* pieces, int count, void*) {
  return writev(fd, pieces, count);
}

const ares_socket_functions batched_sockets = {open_socket, close_socket, connect_socket,
                                               receive_from, send_pieces};

void watch_socket(void*, ares_socket_t fd, int read, int write) {
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i].fd == fd) {
      if (!read && !write) {
        sockets[i] = sockets.back();
        sockets.pop_back();
      } else {
        sockets[i].read = read;
        sockets[i].write = write;
      }
      return;
    }
  }
  if (read || write)
    sockets.push_back({fd, read != 0, write != 0});
}

void finish(engine_query* query, int status) {
  query->status = status;
  ready.push_back(query);
}

void next_way(engine_query* query);

void dns_answered(void* argument, int status, int, unsigned char* packet, int length) {
  engine_query* query = static_cast<engine_query*>(argument);
  if (status == ARES_SUCCESS) {
    if (read_dns_answer(packet, static_cast<size_t>(length), query->type, &query->records) &&
        (!query->records.names.empty() || !query->records.addresses.empty())) {
      finish(query, ENGINE_FOUND);
      return;
    }
  } else if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
    finish(query, ENGINE_TRY_AGAIN);
    return;
  } else if (status != ARES_ENOTFOUND && status != ARES_ENODATA) {
    query->try_again = true;  // time-out, server failure, refused, no server
  }
  next_way(query);
}

// Tries the ways of lookup_order from query->next_way until one is under
// way or has answered; the last one's failure ends the query.
void next_way(engine_query* query) {
  while (*query->next_way) {
    char way = *query->next_way++;
    if (way == 'f') {
      if (query->type == DNS_TYPE_PTR) {
        auto found = hosts.names.find(std::string(reinterpret_cast<const char*>(query->address),
                                                  static_cast<size_t>(query->length)));
        if (found != hosts.names.end()) {
          query->records.names.push_back(found->second);
          finish(query, ENGINE_FOUND);
          return;
        }
      } else {
        auto found = hosts.addresses.find(hosts_name_key(query->name, query->length));
        if (found != hosts.addresses.end()) {
          query->records.addresses = found->second;
          finish(query, ENGINE_FOUND);
          return;
        }
      }
    } else if (way == 'b') {
      char reverse_name[REVERSE_NAME_SIZE];
      if (query->type == DNS_TYPE_PTR)
        reverse_question_name(query->address, query->length, reverse_name);
      ares_query(channel, query->type == DNS_TYPE_PTR ? reverse_name : query->name.c_str(),
                 CLASS_IN, query->type, dns_answered, query);
      return;
    }
  }
  finish(query, query->try_again ? ENGINE_TRY_AGAIN : ENGINE_NONE);
}

int start(int concurrency) {
  int status = ares_library_init(ARES_LIB_INIT_ALL);
  ares_options options;
  memset(&options, 0, sizeof options);
  options.sock_state_cb = watch_socket;
  system_resolver_timing(&options.timeout, &options.tries);
  if (status == ARES_SUCCESS)
    status = ares_init_options(&channel, &options,
                               ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status == ARES_SUCCESS) {
    // c-ares sizes no socket that these functions make: open_socket does.
    receive_buffer_size = static_cast<int>(asked_receive_buffer(concurrency));
    ares_set_socket_functions(channel, &batched_sockets, nullptr);
    ares_options saved;
    int mask = 0;
    if (ares_save_options(channel, &saved, &mask) == ARES_SUCCESS) {
      if ((mask & ARES_OPT_LOOKUPS) && saved.lookups)
        snprintf(lookup_order, sizeof lookup_order, "%s", saved.lookups);
      ares_destroy_options(&saved);
    }
    load_hosts_file(HOSTS_FILE, &hosts);
  }
  if (status != ARES_SUCCESS) {
    fprintf(stderr, "revname-log: c-ares did not start: %s\n", ares_strerror(status));
    return -1;
  }
  if (pipe(wake_pipe) != 0 || fcntl(wake_pipe[0], F_SETFL, O_NONBLOCK) != 0 ||
      fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    perror("revname-log: no pipe to wake the lookups with");
    return -1;
  }
  return 0;
}

engine_query* new_query(int type, int length, engine_done done, void* context) {
  engine_query* query;
  if (spare_queries.empty()) {
    query = new engine_query;
  } else {
    query = spare_queries.back().release();
    spare_queries.pop_back();
    query->records.names.clear();
    query->records.addresses.clear();
  }
  query->done = done;
  query->context = context;
  query->type = type;
  query->length = length;
  query->next_way = lookup_order;
  query->try_again = false;
  query->status = ENGINE_TRY_AGAIN;
  return query;
}

void ask_reverse(const unsigned char* address, int length, engine_done done, void* context) {
  engine_query* query = new_query(DNS_TYPE_PTR, length, done, context);
  memcpy(query->address, address, static_cast<size_t>(length));
  next_way(query);
}

void ask_forward(const char* name, int length, engine_done done, void* context) {
  engine_query* query = new_query(length == 16 ? DNS_TYPE_AAAA : DNS_TYPE_A, length, done, context);
  query->name = name;
  next_way(query);
}

void hand_out_ready() {
  // A done may ask again, and so add to ready; each round hands out what
  // was there at its start.
  static std::vector<engine_query*> round;
  static std::vector<const char*> names;
  while (!ready.empty()) {
    round.swap(ready);
    for (engine_query* query : round) {
      names.clear();
      for (const std::string& name : query->records.names)
        names.push_back(name.c_str());
      engine_answer answer;
      answer.status = query->status;
      answer.count = static_cast<int>(query->type == DNS_TYPE_PTR
                                          ? names.size()
                                          : query->records.addresses.size() / query->length);
      answer.names = names.data();
      answer.addresses = query->records.addresses.data();
      query->done(query->context, &answer);
      spare_queries.emplace_back(query);
    }
    round.clear();
  }
}

void run(int64_t wait_ms) {
  if (!ready.empty())
    wait_ms = 0;
  timeval bound, *left = nullptr;
  if (wait_ms >= 0) {
    bound.tv_sec = static_cast<long>(wait_ms / 1000);
    bound.tv_usec = static_cast<long>(wait_ms % 1000) * 1000;
    left = &bound;
  }
  timeval until_timeout;
  left = ares_timeout(channel, left, &until_timeout);
  int timeout_ms = left ? static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000) : -1;

  static std::vector<pollfd> polled;  // kept, with its room, from run to run
  polled.resize(sockets.size() + 1);
  polled[0] = {wake_pipe[0], POLLIN, 0};
  for (size_t i = 0; i < sockets.size(); ++i)
    polled[i + 1] = {
        sockets[i].fd,
        static_cast<short>((sockets[i].read ? POLLIN : 0) | (sockets[i].write ? POLLOUT : 0)), 0};
  int count = poll(polled.data(), polled.size(), timeout_ms);
  if (count > 0 && polled[0].revents) {
    char drained[64];
    while (read(wake_pipe[0], drained, sizeof drained) > 0) {
    }
  }
  bool processed = false;
  for (size_t i = 1; count > 0 && i < polled.size(); ++i) {
    if (!polled[i].revents)
      continue;
    bool readable = polled[i].revents & (POLLIN | POLLERR | POLLHUP);
    bool writable = polled[i].revents & POLLOUT;
    ares_process_fd(channel, readable ? polled[i].fd : ARES_SOCKET_BAD,
                    writable ? polled[i].fd : ARES_SOCKET_BAD);
    processed = true;
  }
  if (!processed)
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the time-outs
  hand_out_ready();
}

// As many lookups as the receive buffer holds answers, when the system
// says how large it may be.
int default_concurrency() {
  long largest = 0;
  FILE* file = fopen(LARGEST_RECEIVE_BUFFER_FILE, "r");
  if (file) {
    if (fscanf(file, "%ld", &largest) != 1)
      largest = 0;
    fclose(file);
  }
  if (largest <= 0)
    return MOST_DEFAULT_CONCURRENCY;
  long granted = 2 * std::min<long>(largest, asked_receive_buffer(MOST_DEFAULT_CONCURRENCY));
  long fits = granted / RECEIVE_BUFFER_PER_LOOKUP;
  return static_cast<int>(std::max<long>(1, std::min<long>(fits, MOST_DEFAULT_CONCURRENCY)));
}

void wake() {
  char one = 1;
  ssize_t ignored = write(wake_pipe[1], &one, 1);
  (void)ignored;
}

const lookup_engine ares_engine = {"c-ares", start, ask_reverse,        ask_forward,
                                   run,      wake,  default_concurrency};

}  // namespace

const lookup_engine* default_engine() {
  return &ares_engine;
}
