// The reader of revname-log: splits the bytes of its inputs into lines,
// finds the addresses of each by the line rules, and hands the lines of
// each read to the window together.
#ifndef REVNAME_LOG_FILTER_LINE_READER_H_
#define REVNAME_LOG_FILTER_LINE_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/filter/line_store.h"
#include "log/filter/line_window.h"
#include "log/text/address_ranges.h"
#include "log/text/json_field.h"
#include "log/text/name_form.h"

// An address of a JSON line: its path, and the member its name goes into
// (none: over the address, in its string).
struct json_address {
  std::string text;  // the path as given, for messages
  json_path path;
  bool has_name_field;
  json_path name_field;
};

// Where a line's addresses are, and how their names are written (none of
// the lists owned).
struct line_rules {
  const std::vector<int>* fields;  // the fields that hold an address, from 1, ascending
  bool anywhere;                   // every address that stands as a word instead
  // Or, when not empty: each line a JSON object, the addresses at these paths.
  const std::vector<json_address>* json;
  bool keep_address;                       // text lines: NAME[ADDRESS]
  const std::vector<address_range>* skip;  // addresses left as they are, unasked
  const std::vector<address_range>* only;  // when not empty: the only ones asked
};

enum class read_result {
  ok,
  no_memory,      // memory ran out: the line at hand is lost
  output_failed,  // the run stopped or the output failed: reading is of no use
};

class line_reader {
 public:
  // Makes lines in `store` and hands them to `window` (neither owned).
  line_reader(line_rules rules, line_store* store, line_window* window)
      : rules_(rules), store_(store), window_(window) {}
  ~line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  // Takes the next bytes of an input, as read: every complete line goes
  // to the window; an unfinished one is kept for the next bytes.
  read_result take(const char* bytes, size_t count);

  // The input has ended: its last line, when it has no line end, goes to
  // the window too.
  read_result end_input();

  // One file of several has ended and another follows: its last line ends
  // where it does (a line end is added to one without), as grep and awk
  // read several files.
  read_result end_file();

  // Lines read, addresses found in them, and JSON lines with no address at
  // the path (or no object for the name) that pass as they are.
  // (read from any thread: the counts of a run that goes on)
  uint64_t lines() const {
    return lines_.load(std::memory_order_relaxed);
  }
  uint64_t addresses() const {
    return addresses_.load(std::memory_order_relaxed);
  }
  uint64_t json_passed() const {
    return json_passed_.load(std::memory_order_relaxed);
  }
  // Addresses left alone by --skip or --only.
  uint64_t skipped() const {
    return skipped_.load(std::memory_order_relaxed);
  }

 private:
  read_result take_line(const char* bytes, size_t length);
  read_result hand_batch();
  size_t find_line_addresses(const char* text, size_t length, line_address* found);
  size_t find_json_addresses(const char* text, size_t length, line_address* found);
  bool find_json_address(const char* text, size_t length, const json_address& rule,
                         line_address* found);
  bool skipped_address(const name_request& request) const;
  void let_go_of_carry();

  line_rules rules_;
  line_store* store_;
  line_window* window_;
  line_batch batch_;
  // An unfinished line, carried from one read to the next.
  char* carry_ = nullptr;
  size_t carry_size_ = 0, carried_ = 0;
  // Written by the reader alone.
  std::atomic<uint64_t> lines_{0}, addresses_{0}, json_passed_{0}, skipped_{0};
};

#endif  // REVNAME_LOG_FILTER_LINE_READER_H_
