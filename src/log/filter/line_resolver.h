// A resolver of revname-log: on its own thread it takes the addresses that
// the window queues for it, asks its name service for them, runs its
// engine, and writes each line's names in place once its answers have
// come (a line whose addresses went to several resolvers is named by the
// one that answers last).
#ifndef REVNAME_LOG_FILTER_LINE_RESOLVER_H_
#define REVNAME_LOG_FILTER_LINE_RESOLVER_H_

#include <string>
#include <utility>
#include <vector>

#include "log/filter/line_store.h"
#include "log/filter/line_window.h"
#include "log/names/name_service.h"
#include "log/text/name_form.h"

class line_resolver {
 public:
  // Resolver number `number` of `window` (not owned): names the addresses
  // queued for it through a name service of its own over `engine`
  // (started; not owned), with at most `concurrency` lookups in flight
  // (its share of `shared`, when given: not owned), checking names forward
  // when verify is set; with `progress`, tells the window what the display
  // shows; writes names as settings say.
  line_resolver(line_window* window, int number, lookup_engine* engine, int concurrency,
                bool fixed_window, bool verify, bool progress, name_settings settings,
                shared_window* shared = nullptr)
      : window_(window),
        number_(number),
        names_(engine, concurrency, verify, answered, this, fixed_window, shared),
        progress_(progress),
        settings_(std::move(settings)) {}
  line_resolver(const line_resolver&) = delete;
  line_resolver& operator=(const line_resolver&) = delete;

  // The thread's body: runs until the input has ended and every line has
  // its answer, or until the window asks it to stop (the lookups in flight
  // are let go and their lines written as read), then closes the name
  // service's file and tells the window.
  void run();

  // Its name service, to be set up before the thread runs.
  name_service* names() {
    return &names_;
  }

 private:
  static void answered(void* self, name_request* request, const char* found);
  void line_answered(pending_line* line);
  // One address of a line has its answer (name: null for none), kept in
  // it; the line is named and handed on once it was the last.
  void address_answered(line_address* address, const char* name);
  void name_one_address(pending_line* line, const line_address& address, const char* name);
  void name_line(pending_line* line);
  // The window asked to stop: every line waiting is let go unnamed.
  void stop_asking();

  line_window* window_;
  int number_;
  name_service names_;
  bool progress_;
  // Lines named (or found to have no name) since the window last heard,
  // marked done together under one taking of its lock.
  pending_line* answered_lines_ = nullptr;
  // How names are written, and room for their texts, kept from line to line.
  name_settings settings_;
  std::string rendered_;
  std::vector<std::string> renders_;
  int64_t published_ms_ = 0;  // when its counts last went to the window
  bool unpublished_ = false;  // and whether they have changed since (as far as it knows)
};

#endif  // REVNAME_LOG_FILTER_LINE_RESOLVER_H_
