// What a lookup engine offers: reverse lookups (the names of an address)
// and forward lookups (the addresses of a name) that answer later, on the
// one thread that runs the engine. An engine is an object a program
// chooses at run time and owns; every call but wake comes from that one
// thread.
#ifndef REVNAME_LOG_ENGINE_ENGINE_H_
#define REVNAME_LOG_ENGINE_ENGINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How a lookup ended.
enum class engine_status {
  found,      // names, or addresses, were found
  none,       // a definite answer that there are none
  try_again,  // no answer for now (time-out, server failure, no server)
};

// Why a lookup is engine_status::try_again, for callers that follow the server.
enum class engine_failure {
  failed,         // no server, no memory, or no reason known
  no_answer,      // the server did not answer in time
  server_failed,  // the server answered SERVFAIL: it could not find out
  refused,        // REFUSED, or a failure not told apart from one
  unreachable,    // the server's host refused the query: nothing listens there
};

// An answer, valid during the call of engine_done that hands it over.
// Reverse: names[0 .. count) in answer order. Forward: count addresses of
// the length asked for, one after the other in addresses.
struct engine_answer {
  engine_status status;
  int count;
  const char* const* names;
  const unsigned char* addresses;
  engine_failure failure;  // for engine_status::try_again
};

typedef void (*engine_done)(void* context, const engine_answer* answer);

class lookup_engine {
 public:
  virtual ~lookup_engine() = default;

  // The engine's name, for messages.
  virtual const char* name() const = 0;

  // Makes the engine ready for up to `concurrency` lookups in flight:
  // whether it is (when not, a message on the error stream says why).
  virtual bool start(int concurrency) = 0;

  // Asks for the names of an address (length 4 or 16, network order);
  // done(context, answer) is called once, from a later run.
  virtual void ask_reverse(const unsigned char* address, int length, engine_done done,
                           void* context) = 0;

  // Asks for the addresses of a name, of length 4 (A) or 16 (AAAA); done
  // is called once, from a later run.
  virtual void ask_forward(const char* name, int length, engine_done done, void* context) = 0;

  // Waits until an answer comes, wake is called or wait_ms pass (0: does
  // not wait; negative: no bound), then hands out every answer there is.
  virtual void run(int64_t wait_ms) = 0;

  // Makes the run that waits, or else the next one, return at once; safe
  // from any thread.
  virtual void wake() = 0;

  // Lookups in flight that the engine keeps without losing answers, for
  // callers that are not told a number: more than 0.
  virtual int default_concurrency() = 0;

  // Queries that may be out at once, the late ones not counted (from the
  // window that follows the server), for engines that send late queries
  // again themselves: one is sent again only while fewer are out, so that
  // a burst of losses is not sent again as a burst.
  virtual void limit_queries_out(int most) {
    (void)most;
  }

  // Whether a late lookup that has used the resolver's tries may be sent
  // again (a few times more, within its first try), for engines that send
  // late queries again themselves: while the server is shown dropping
  // queries a resend is what recovers each drop; otherwise a lookup is
  // sent no more often than the resolver's tries allow.
  virtual void send_past_tries(bool allowed) {
    (void)allowed;
  }

  // Whether the engine sends late queries again itself (within the
  // resolver's tries: not with one try), and so tells a dropped query
  // apart from a lookup that got no answer at all, which is then a name's
  // or its zone's failure, not the server's load.
  virtual bool sends_again() const {
    return false;
  }

  // Queries sent again so far because their answers were late.
  virtual uint64_t queries_sent_again() const {
    return 0;
  }

  // Queries found unanswered past their resend wait so far, and when the
  // newest of them was sent (the system's clock, milliseconds; 0 when none
  // was).
  virtual uint64_t queries_gone_late() const {
    return 0;
  }
  virtual int64_t newest_late_sent_ms() const {
    return 0;
  }

  // Late queries waiting to be sent again: while some do, a new lookup
  // would take the room at the server that they wait for.
  virtual int resends_waiting() const {
    return 0;
  }

  // Lookups in flight for far longer than most answers take (see the
  // engine's own account), for callers that follow the server.
  virtual int lookups_overdue() const {
    return 0;
  }

  // When the newest of the queries shown dropped so far was sent (the
  // system's clock, milliseconds), for callers that follow the server; 0
  // when none was.
  virtual int64_t newest_dropped_sent_ms() const {
    return 0;
  }

  // Of the queries sent again, those that proved needless: the earlier
  // query's answer came after all.
  virtual uint64_t queries_sent_needlessly() const {
    return 0;
  }

  // Queries sent again that showed the server dropping: answered in place
  // of the query before them.
  virtual uint64_t resends_answered_for_drops() const {
    return 0;
  }

  // Queries sent again that showed no drop: needless, or unanswered too
  // (the lookup got no answer at all, as a dead zone's gets none).
  virtual uint64_t resends_not_for_drops() const {
    return 0;
  }

  // The longest a lookup may wait for its answer, in milliseconds.
  virtual int64_t longest_wait_ms() const = 0;

  // The name server asked, for messages.
  virtual const char* server() const {
    return "the name server";
  }
};

// What a user tells the engines in place of the system's configuration.
struct engine_settings {
  std::vector<std::string>
      servers;     // ADDR, ADDR:PORT, [IPV6]:PORT, asked in turn; none: the system's
  int try_ms = 0;  // a first try's wait (0: the resolver's)
  int tries = 0;   // tries of a lookup (0: the resolver's)
};

// The system's own lookups (nsswitch on POSIX, Winsock on Windows), made
// on pooled threads with a deadline each; null when there is no memory.
// Its servers are the system's; its timing the resolver's (see
// os_resolver_timing), which the caller sets.
std::unique_ptr<lookup_engine> make_system_engine();

// The engine a program uses unless told otherwise: c-ares where the build
// has it, else the system's.
std::unique_ptr<lookup_engine> make_default_engine(const engine_settings& settings = {});

// Whether make_default_engine gives c-ares: false when the build has
// only the system's lookups.
bool default_engine_is_cares();

#endif  // REVNAME_LOG_ENGINE_ENGINE_H_
