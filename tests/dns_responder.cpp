// A small DNS server for the tests: answers reverse (PTR) queries from a
// table in which each address can have its own delay and its own fault,
// over UDP and TCP, without ever blocking on a delayed answer.
//
//   dns_responder --listen 127.0.0.1 [--port 53] [--table FILE]
//                 [--default ACTION] [--delay MS] [--log yes] [--tcp-accept no]
//                 [--processes N] [--most-at-once N] [--rate N] [--limit-ms MS]
//                 [--loss PERCENT] [--jitter MS]
//
// Table lines: ADDRESS ACTION [DELAY_MS], the address dotted IPv4 or IPv6 as
// inet_ntop writes it; '#' starts a comment. Actions:
//   name:TEXT      a PTR answer; TEXT may hold \xHH escapes for any byte.
//                  The name also answers a forward (A or AAAA) query with
//                  every address of the table that has it, unless it is
//                  written !TEXT: a forged name, with no forward record
//   names:A,B,...  a PTR answer of several records, in that order (each
//                  name forged when written with a leading !)
//   truncate:TEXT  a truncated UDP answer, the full one only over TCP
//   tcp-silent     a truncated UDP answer; over TCP the connection is
//                  accepted and the query never answered
//   tcp-trickle:TEXT  a truncated UDP answer; over TCP the full answer,
//                  one byte a second
//   synth          the name a-b-c-d.revname.test, which also answers an
//                  address (A) query for itself, as tools that check the
//                  name forward expect
//   nxdomain, servfail, refused, lost (no answer at all)
// A line whose first word is a name instead answers forward queries for
// that name: NAME a:ADDRESS[,ADDRESS...] (A or AAAA records, overriding
// what the PTR lines imply), NAME cname:TARGET (a CNAME, with the
// target's records after it), or NAME nxdomain / servfail / lost.
// Spaces in TEXT are written \x20. With --log yes each query's name and
// type are printed as it comes. With --tcp-accept no the TCP port never
// completes a connection: its backlog is full and nothing is accepted.
// With --processes N, N processes answer UDP on the same port
// (SO_REUSEPORT), so that the responder keeps up with a fast client; the
// counts printed at the end are theirs together. On SIGTERM or SIGINT it
// prints "queries N udp U tcp T ptr P most-pending M" (M: the most
// queries taken and not yet answered at one time) and ends. With --log
// yes each query's line also gives the queries pending when it came.
// As a loaded server does, --most-at-once N drops a query that comes while
// N wait for their answers, and --rate N drops those past N in a second of
// the clock (counted from the first query); with --limit-ms MS both hold
// for the first MS milliseconds only, as a load that lifts. The closing
// report adds "dropped D busiest-second B" (B: the most queries taken in
// one such second, dropped or not). As a lossy, jittered link does,
// --loss PERCENT drops that share of the queries at random, and
// --jitter MS adds up to MS milliseconds to each answer's delay, at random
// (both from a fixed seed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum action_kind {
  ANSWER_NAME,
  ANSWER_TRUNCATED,
  ANSWER_TCP_SILENT,
  ANSWER_TCP_TRICKLE,
  ANSWER_SYNTH,
  ANSWER_NXDOMAIN,
  ANSWER_SERVFAIL,
  ANSWER_REFUSED,
  ANSWER_LOST,
  ANSWER_ADDRESSES,  // forward: the addresses listed
  ANSWER_CNAME       // forward: a CNAME to name
};

struct action {
  action_kind kind = ANSWER_NXDOMAIN;
  std::string name;
  std::vector<std::string> names;  // ANSWER_NAME: every PTR name, in order ('!' kept)
  std::vector<std::string> addresses;
  int delay_ms = 0;
};

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
      return parts;
    start = comma + 1;
  }
}

// A PTR name as sent: without the mark of a forged one.
std::string sent_name(const std::string& name) {
  return !name.empty() && name[0] == '!' ? name.substr(1) : name;
}

struct pending_answer {
  std::chrono::steady_clock::time_point due;
  std::vector<unsigned char> packet;
  int udp_socket;  // -1 for TCP
  sockaddr_in peer;
  int tcp_socket;
  unsigned connection;  // which connection on tcp_socket asked
  bool trickle;         // TCP: packet is framed already, sent a byte a second
  bool operator<(const pending_answer& other) const {
    return due > other.due;
  }
};

volatile sig_atomic_t stopping = 0;
void stop(int) {
  stopping = 1;
}

bool parse_action(const std::string& text, action* out) {
  auto unescape = [](const std::string& s) {
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
        bytes += static_cast<char>(strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
      } else {
        bytes += s[i];
      }
    }
    return bytes;
  };
  if (text.rfind("name:", 0) == 0) {
    out->kind = ANSWER_NAME;
    out->names = {unescape(text.substr(5))};
  } else if (text.rfind("names:", 0) == 0) {
    out->kind = ANSWER_NAME;
    for (const std::string& name : split_commas(text.substr(6)))
      out->names.push_back(unescape(name));
  } else if (text.rfind("a:", 0) == 0) {
    out->kind = ANSWER_ADDRESSES;
    out->addresses = split_commas(text.substr(2));
  } else if (text.rfind("cname:", 0) == 0) {
    out->kind = ANSWER_CNAME;
    out->name = unescape(text.substr(6));
  } else if (text == "refused") {
    out->kind = ANSWER_REFUSED;
  } else if (text.rfind("truncate:", 0) == 0) {
    out->kind = ANSWER_TRUNCATED;
    out->name = unescape(text.substr(9));
  } else if (text == "tcp-silent") {
    out->kind = ANSWER_TCP_SILENT;
  } else if (text.rfind("tcp-trickle:", 0) == 0) {
    out->kind = ANSWER_TCP_TRICKLE;
    out->name = unescape(text.substr(12));
  } else if (text == "synth") {
    out->kind = ANSWER_SYNTH;
  } else if (text == "nxdomain") {
    out->kind = ANSWER_NXDOMAIN;
  } else if (text == "servfail") {
    out->kind = ANSWER_SERVFAIL;
  } else if (text == "lost") {
    out->kind = ANSWER_LOST;
  } else {
    return false;
  }
  return true;
}

struct question {
  uint16_t id;
  uint16_t flags;
  std::vector<unsigned char> section;  // the question as it came
  std::vector<std::string> labels;
  uint16_t type;
};

// Reads the one question of a query; false for anything malformed.
bool parse_query(const unsigned char* packet, size_t size, question* q) {
  if (size < 12)
    return false;
  q->id = static_cast<uint16_t>(packet[0] << 8 | packet[1]);
  q->flags = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  int count = packet[4] << 8 | packet[5];
  if ((q->flags & 0x8000) || ((q->flags >> 11) & 0xF) != 0 || count != 1)
    return false;
  size_t at = 12;
  q->labels.clear();
  for (;;) {
    if (at >= size)
      return false;
    size_t length = packet[at++];
    if (length == 0)
      break;
    if (length > 63 || at + length > size)
      return false;
    q->labels.emplace_back(reinterpret_cast<const char*>(packet + at), length);
    at += length;
  }
  if (at + 4 > size)
    return false;
  q->type = static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
  at += 4;
  q->section.assign(packet + 12, packet + at);
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The address of a d.c.b.a.in-addr.arpa question (dotted), or of a
// nibble-by-nibble ip6.arpa one (in the compressed form inet_ntop gives,
// as the table is written), or "".
std::string reverse_address(const question& q) {
  if (q.labels.size() == 6 && lower(q.labels[4]) == "in-addr" && lower(q.labels[5]) == "arpa")
    return q.labels[3] + "." + q.labels[2] + "." + q.labels[1] + "." + q.labels[0];
  if (q.labels.size() != 34 || lower(q.labels[32]) != "ip6" || lower(q.labels[33]) != "arpa")
    return "";
  unsigned char bytes[16] = {};
  for (int i = 0; i < 32; ++i) {
    const std::string& nibble = q.labels[31 - i];
    if (nibble.size() != 1 || !isxdigit(static_cast<unsigned char>(nibble[0])))
      return "";
    int value = static_cast<int>(strtol(nibble.c_str(), nullptr, 16));
    bytes[i / 2] = static_cast<unsigned char>(bytes[i / 2] | (i % 2 ? value : value << 4));
  }
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, bytes, text, sizeof text) ? text : "";
}

void put16(std::vector<unsigned char>* p, int value) {
  p->push_back(static_cast<unsigned char>(value >> 8));
  p->push_back(static_cast<unsigned char>(value));
}

std::vector<unsigned char> encode_name(const std::string& name) {
  std::vector<unsigned char> out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos)
      dot = name.size();
    size_t length = std::min<size_t>(dot - start, 63);
    out.push_back(static_cast<unsigned char>(length));
    out.insert(out.end(), name.begin() + start, name.begin() + start + length);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Header and question of an answer; the answer records are appended.
std::vector<unsigned char> answer_head(const question& q, int rcode, int answers, bool truncated) {
  std::vector<unsigned char> p;
  put16(&p, q.id);
  put16(&p, 0x8000 | 0x0400 | (truncated ? 0x0200 : 0) | (q.flags & 0x0100) | 0x0080 | rcode);
  put16(&p, 1);
  put16(&p, answers);
  put16(&p, 0);
  put16(&p, 0);
  p.insert(p.end(), q.section.begin(), q.section.end());
  return p;
}

// A record whose owner is the question's name (owner empty) or owner.
void append_record(std::vector<unsigned char>* p, int type, const std::vector<unsigned char>& data,
                   const std::vector<unsigned char>& owner = {}) {
  if (owner.empty())
    put16(p, 0xC00C);  // the question's name
  else
    p->insert(p->end(), owner.begin(), owner.end());
  put16(p, type);
  put16(p, 1);
  put16(p, 0);
  put16(p, 60);
  put16(p, static_cast<int>(data.size()));
  p->insert(p->end(), data.begin(), data.end());
}

std::string synth_name(const std::string& dotted) {
  std::string name = dotted;
  for (auto& c : name)
    if (c == '.')
      c = '-';
  return name + ".revname.test";
}

struct responder {
  std::map<std::string, action> table;
  // Forward: lines for a name, and the addresses that PTR lines give a
  // name (both by the name in lower case).
  std::map<std::string, action> forward_table;
  std::map<std::string, std::vector<std::string>> implied_addresses;
  action fallback;
  long queries = 0, udp_queries = 0, tcp_queries = 0, ptr_queries = 0;
  // The most queries taken and not yet answered at one time.
  long most_pending = 0;
  bool log_queries = false;
  // Limits of a loaded server (0: none), for limit_ms from the first query
  // (negative: always); queries dropped for them, and queries a second.
  long most_at_once = 0, rate = 0, limit_ms = -1;
  long dropped = 0, busiest_second = 0;
  // A lossy, jittered link: queries dropped at random, delays spread.
  double loss_percent = 0;
  int jitter_ms = 0;
  std::mt19937 chance{12345};
  bool started = false;
  std::chrono::steady_clock::time_point first_query;
  long second = -1, this_second = 0, taken_this_second = 0;

  // Counts a query that came now; whether a limit drops it.
  bool over_limit() {
    auto now = std::chrono::steady_clock::now();
    if (!started) {
      started = true;
      first_query = now;
    }
    long since_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - first_query).count());
    if (since_ms / 1000 != second) {
      second = since_ms / 1000;
      this_second = taken_this_second = 0;
    }
    if (++this_second > busiest_second)
      busiest_second = this_second;
    if (loss_percent > 0 && std::uniform_real_distribution<double>(0, 100)(chance) < loss_percent) {
      ++dropped;
      return true;
    }
    bool limited = limit_ms < 0 || since_ms < limit_ms;
    if (limited && ((most_at_once > 0 && static_cast<long>(pending.size()) >= most_at_once) ||
                    (rate > 0 && taken_this_second >= rate))) {
      ++dropped;
      return true;
    }
    ++taken_this_second;
    return false;
  }
  // The open TCP connections by socket, each with a number of its own, so
  // that a delayed answer never goes to a later connection on the same
  // descriptor.
  std::map<int, unsigned> connections;
  unsigned last_connection = 0;
  std::priority_queue<pending_answer> pending;

  // Makes the answer to a query; false when none is to be sent.
  bool answer(const question& q, bool over_tcp, std::vector<unsigned char>* out, int* delay_ms,
              bool* trickle) {
    const int PTR = 12;
    std::string dotted = reverse_address(q);
    *trickle = false;
    if (dotted.empty())
      return answer_forward(q, out, delay_ms);
    auto found = table.find(dotted);
    const action& act = found == table.end() ? fallback : found->second;
    *delay_ms = act.delay_ms;
    *trickle = over_tcp && act.kind == ANSWER_TCP_TRICKLE;
    switch (act.kind) {
      case ANSWER_LOST:
        return false;
      case ANSWER_SERVFAIL:
        *out = answer_head(q, 2, 0, false);
        return true;
      case ANSWER_REFUSED:
        *out = answer_head(q, 5, 0, false);
        return true;
      case ANSWER_ADDRESSES:
      case ANSWER_CNAME:
      case ANSWER_NXDOMAIN:
        *out = answer_head(q, 3, 0, false);
        return true;
      case ANSWER_TRUNCATED:
      case ANSWER_TCP_TRICKLE:
        if (!over_tcp) {
          *out = answer_head(q, 0, 0, true);
          return true;
        }
        break;
      case ANSWER_TCP_SILENT:
        if (!over_tcp) {
          *out = answer_head(q, 0, 0, true);
          return true;
        }
        return false;
      case ANSWER_NAME:
      case ANSWER_SYNTH:
        break;
    }
    if (q.type != PTR) {
      *out = answer_head(q, 0, 0, false);
      return true;
    }
    std::vector<std::string> names = {synth_name(dotted)};
    if (act.kind == ANSWER_NAME)
      names = act.names;
    else if (act.kind != ANSWER_SYNTH)
      names = {act.name};
    *out = answer_head(q, 0, static_cast<int>(names.size()), false);
    for (const std::string& name : names)
      append_record(out, PTR, encode_name(sent_name(name)));
    return true;
  }

  // The A or AAAA records of a name, as address bytes.
  std::vector<std::vector<unsigned char>> addresses_of(const std::string& name, int type) {
    const int A = 1;
    std::vector<std::string> texts;
    auto line = forward_table.find(lower(name));
    if (line != forward_table.end() && line->second.kind == ANSWER_ADDRESSES) {
      texts = line->second.addresses;
    } else if (implied_addresses.count(lower(name))) {
      texts = implied_addresses[lower(name)];
    } else {
      // A synthesized name, a-b-c-d.revname.test.
      unsigned a, b, c, d;
      char rest[64];
      if (sscanf(name.c_str(), "%u-%u-%u-%u.%63s", &a, &b, &c, &d, rest) == 5 &&
          lower(rest) == "revname.test")
        texts.push_back(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) +
                        "." + std::to_string(d));
    }
    std::vector<std::vector<unsigned char>> found;
    for (const std::string& text : texts) {
      unsigned char bytes[16];
      if (type == A && inet_pton(AF_INET, text.c_str(), bytes) == 1)
        found.emplace_back(bytes, bytes + 4);
      else if (type != A && inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        found.emplace_back(bytes, bytes + 16);
    }
    return found;
  }

  // Answers an A or AAAA query; false when no answer is to be sent.
  bool answer_forward(const question& q, std::vector<unsigned char>* out, int* delay_ms) {
    const int A = 1, AAAA = 28, CNAME = 5;
    std::string name;
    for (const auto& label : q.labels)
      name += (name.empty() ? "" : ".") + label;
    *delay_ms = fallback.delay_ms;
    auto line = forward_table.find(lower(name));
    if (line != forward_table.end()) {
      *delay_ms = line->second.delay_ms;
      switch (line->second.kind) {
        case ANSWER_LOST:
          return false;
        case ANSWER_SERVFAIL:
          *out = answer_head(q, 2, 0, false);
          return true;
        case ANSWER_NXDOMAIN:
          *out = answer_head(q, 3, 0, false);
          return true;
        default:
          break;
      }
    }
    if (q.type != A && q.type != AAAA) {
      *out = answer_head(q, 0, 0, false);
      return true;
    }
    std::vector<unsigned char> owner;
    std::string target = name;
    if (line != forward_table.end() && line->second.kind == ANSWER_CNAME) {
      target = line->second.name;
      owner = encode_name(target);
    }
    std::vector<std::vector<unsigned char>> found = addresses_of(target, q.type);
    bool known =
        !found.empty() || line != forward_table.end() || implied_addresses.count(lower(target));
    if (!known && owner.empty()) {
      *out = answer_head(q, 3, 0, false);
      return true;
    }
    *out = answer_head(q, 0, static_cast<int>(found.size() + (owner.empty() ? 0 : 1)), false);
    if (!owner.empty())
      append_record(out, CNAME, owner);
    for (const auto& bytes : found)
      append_record(out, q.type, bytes, owner);
    return true;
  }

  void take(const unsigned char* packet, size_t size, int udp_socket, const sockaddr_in& peer,
            int tcp_socket) {
    question q;
    if (!parse_query(packet, size, &q))
      return;
    ++queries;
    ++(tcp_socket >= 0 ? tcp_queries : udp_queries);
    if (q.type == 12)
      ++ptr_queries;
    if (log_queries) {
      std::string name;
      for (const auto& label : q.labels)
        name += label + ".";
      printf("query %s type %d pending %zu\n", name.c_str(), q.type, pending.size());
      fflush(stdout);
    }
    if (over_limit())
      return;
    pending_answer item;
    int delay_ms = 0;
    if (!answer(q, tcp_socket >= 0, &item.packet, &delay_ms, &item.trickle))
      return;
    if (item.trickle) {
      std::vector<unsigned char> framed;
      put16(&framed, static_cast<int>(item.packet.size()));
      framed.insert(framed.end(), item.packet.begin(), item.packet.end());
      item.packet.swap(framed);
    }
    if (jitter_ms > 0)
      delay_ms += std::uniform_int_distribution<int>(0, jitter_ms)(chance);
    item.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    item.udp_socket = udp_socket;
    item.peer = peer;
    item.tcp_socket = tcp_socket;
    item.connection = tcp_socket >= 0 ? connections[tcp_socket] : 0;
    pending.push(item);
    if (static_cast<long>(pending.size()) > most_pending)
      most_pending = static_cast<long>(pending.size());
  }

  void send_due() {
    auto now = std::chrono::steady_clock::now();
    while (!pending.empty() && pending.top().due <= now) {
      const pending_answer& item = pending.top();
      if (item.trickle) {
        if (connections.count(item.tcp_socket) && connections[item.tcp_socket] == item.connection) {
          ssize_t ignored = write(item.tcp_socket, item.packet.data(), 1);
          (void)ignored;
          if (item.packet.size() > 1) {
            pending_answer rest = item;
            rest.packet.erase(rest.packet.begin());
            rest.due = now + std::chrono::seconds(1);
            pending.pop();
            pending.push(rest);
            continue;
          }
        }
      } else if (item.udp_socket >= 0) {
        sendto(item.udp_socket, item.packet.data(), item.packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&item.peer), sizeof item.peer);
      } else if (connections.count(item.tcp_socket) &&
                 connections[item.tcp_socket] == item.connection) {
        std::vector<unsigned char> framed;
        put16(&framed, static_cast<int>(item.packet.size()));
        framed.insert(framed.end(), item.packet.begin(), item.packet.end());
        ssize_t ignored = write(item.tcp_socket, framed.data(), framed.size());
        (void)ignored;
      }
      pending.pop();
    }
  }

  int wait_ms() const {
    if (pending.empty())
      return 200;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    pending.top().due - std::chrono::steady_clock::now())
                    .count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
  }
};

struct tcp_client {
  int socket;
  std::vector<unsigned char> input;
};

int fail(const char* what) {
  perror(what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_address = "127.0.0.1", table_path;
  int port = 53;
  responder server;
  bool tcp_accept = true;
  int processes = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i], value = argv[i + 1];
    if (option == "--listen") {
      listen_address = value;
    } else if (option == "--port") {
      port = atoi(value.c_str());
    } else if (option == "--table") {
      table_path = value;
    } else if (option == "--default") {
      if (!parse_action(value, &server.fallback)) {
        fprintf(stderr, "dns_responder: unknown action %s\n", value.c_str());
        return 2;
      }
    } else if (option == "--log") {
      server.log_queries = value == "yes";
    } else if (option == "--processes") {
      processes = atoi(value.c_str());
    } else if (option == "--tcp-accept") {
      tcp_accept = value != "no";
    } else if (option == "--delay") {
      server.fallback.delay_ms = atoi(value.c_str());
    } else if (option == "--most-at-once") {
      server.most_at_once = atol(value.c_str());
    } else if (option == "--rate") {
      server.rate = atol(value.c_str());
    } else if (option == "--limit-ms") {
      server.limit_ms = atol(value.c_str());
    } else if (option == "--loss") {
      server.loss_percent = atof(value.c_str());
    } else if (option == "--jitter") {
      server.jitter_ms = atoi(value.c_str());
    } else {
      fprintf(stderr, "dns_responder: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (!table_path.empty()) {
    std::ifstream table(table_path);
    if (!table)
      return fail(table_path.c_str());
    std::string line;
    while (std::getline(table, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      std::istringstream words(line);
      std::string address, what;
      action act;
      words >> address >> what >> act.delay_ms;
      if (!parse_action(what, &act)) {
        fprintf(stderr, "dns_responder: bad table line: %s\n", line.c_str());
        return 2;
      }
      unsigned char bytes[16];
      if (inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
          inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        server.forward_table[lower(address)] = act;  // a name's forward line
        continue;
      }
      server.table[address] = act;
      for (const std::string& name : act.names) {
        if (!name.empty() && name[0] != '!')
          server.implied_addresses[lower(name)].push_back(address);
      }
    }
  }

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, listen_address.c_str(), &local.sin_addr) != 1 ||
      (ntohl(local.sin_addr.s_addr) >> 24) != 127) {
    fprintf(stderr, "dns_responder: listens on loopback addresses only\n");
    return 2;
  }
  int on = 1;
  auto udp_socket = [&local, &on]() {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 4 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(udp, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return -1;
    return udp;
  };
  int udp = udp_socket();
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (udp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(tcp, tcp_accept ? 64 : 0) != 0)
    return fail("dns_responder: bind");
  std::vector<int> backlog_fillers;
  if (!tcp_accept) {
    // Connections of its own fill the backlog, which is never drained, so
    // the kernel drops every later connection's SYN.
    for (int n = 0; n < 4; ++n) {
      int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local);
      backlog_fillers.push_back(filler);
    }
  }
  signal(SIGTERM, stop);
  signal(SIGINT, stop);
  signal(SIGPIPE, SIG_IGN);
  // Helpers answer UDP only, on sockets of their own, and report their
  // counts through a pipe when stopped.
  int counts[2] = {-1, -1};
  std::vector<pid_t> helpers;
  if (processes > 1 && pipe(counts) != 0)
    return fail("dns_responder: pipe");
  for (int n = 1; n < processes; ++n) {
    pid_t helper = fork();
    if (helper == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the responder
      close(udp);
      close(tcp);
      close(counts[0]);
      udp = udp_socket();
      if (udp < 0)
        _exit(2);
      tcp = -1;
      tcp_accept = false;
      helpers.clear();
      break;
    }
    helpers.push_back(helper);
  }
  bool helper = processes > 1 && tcp < 0;
  if (!helper)
    printf("listening %s %d\n", listen_address.c_str(), port);
  fflush(stdout);

  std::vector<tcp_client> clients;
  unsigned char packet[65536];
  while (!stopping) {
    std::vector<pollfd> polled = {{udp, POLLIN, 0}, {tcp_accept ? tcp : -1, POLLIN, 0}};
    for (const auto& client : clients)
      polled.push_back({client.socket, POLLIN, 0});
    poll(polled.data(), polled.size(), server.wait_ms());
    if (polled[0].revents & POLLIN) {
      // Drain what is there; each query is answered or scheduled at once.
      for (int n = 0; n < 1024; ++n) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        ssize_t got = recvfrom(udp, packet, sizeof packet, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (got <= 0)
          break;
        server.take(packet, static_cast<size_t>(got), udp, peer, -1);
      }
    }
    if (polled[1].revents & POLLIN) {
      int client = accept(tcp, nullptr, nullptr);
      if (client >= 0) {
        clients.push_back({client, {}});
        server.connections[client] = ++server.last_connection;
      }
    }
    for (size_t i = 2; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      tcp_client& client = clients[i - 2];
      ssize_t got = read(client.socket, packet, sizeof packet);
      if (got <= 0) {
        server.connections.erase(client.socket);
        close(client.socket);
        client.socket = -1;
        continue;
      }
      client.input.insert(client.input.end(), packet, packet + got);
      while (client.input.size() >= 2) {
        size_t length = static_cast<size_t>(client.input[0] << 8 | client.input[1]);
        if (client.input.size() < 2 + length)
          break;
        server.take(client.input.data() + 2, length, -1, sockaddr_in{}, client.socket);
        client.input.erase(client.input.begin(),
                           client.input.begin() + 2 + static_cast<long>(length));
      }
    }
    std::vector<tcp_client> open;
    for (const auto& client : clients)
      if (client.socket >= 0)
        open.push_back(client);
    clients.swap(open);
    server.send_due();
  }
  if (helper) {
    dprintf(counts[1], "%ld %ld %ld %ld %ld %ld %ld\n", server.queries, server.udp_queries,
            server.tcp_queries, server.ptr_queries, server.most_pending, server.dropped,
            server.busiest_second);
    return 0;
  }
  if (!helpers.empty()) {
    close(counts[1]);
    for (pid_t pid : helpers) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    FILE* reports = fdopen(counts[0], "r");
    long all, by_udp, by_tcp, ptr, most, dropped, busiest;
    while (reports && fscanf(reports, "%ld %ld %ld %ld %ld %ld %ld", &all, &by_udp, &by_tcp, &ptr,
                             &most, &dropped, &busiest) == 7) {
      server.queries += all;
      server.udp_queries += by_udp;
      server.tcp_queries += by_tcp;
      server.ptr_queries += ptr;
      server.most_pending += most;  // at most: each process's own peak, added
      server.dropped += dropped;
      server.busiest_second += busiest;  // at most, likewise
    }
  }
  printf("queries %ld udp %ld tcp %ld ptr %ld most-pending %ld dropped %ld busiest-second %ld\n",
         server.queries, server.udp_queries, server.tcp_queries, server.ptr_queries,
         server.most_pending, server.dropped, server.busiest_second);
  return 0;
}
