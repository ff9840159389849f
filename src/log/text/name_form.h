// How a name is written into a line: in the address's place, beside it
// (NAME[ADDRESS]), inside the JSON string that held the address, as a JSON
// member's value, or as a member of its own added to a JSON object.
#ifndef REVNAME_LOG_TEXT_NAME_FORM_H_
#define REVNAME_LOG_TEXT_NAME_FORM_H_

#include <cstddef>
#include <string>

enum name_form {
  NAME_IN_PLACE = 0,        // the address's bytes become the name
  NAME_BESIDE_ADDRESS = 1,  // they become NAME[ADDRESS]
  NAME_IN_JSON_STRING = 2,  // the name, JSON-escaped, where the address was in a string
  NAME_AS_JSON_VALUE = 3,   // a member's value becomes "NAME"
  NAME_AS_JSON_MEMBER = 4,  // ,"KEY":"NAME" is added to an object
};

#include <vector>

// What every line of a run writes alike.
struct name_settings {
  // NAME_AS_JSON_MEMBER: the key of each name member (one a --json path),
  // as a JSON string with its quotes.
  std::vector<std::string> member_keys;
  const char* no_name_text;  // for the JSON forms: what is written when there is no name, or null
  const char* failure_text;  // and when the lookup failed for now, or null (no_name_text then)
};

// How one address's name goes into its line.
struct name_target {
  int form;     // a name_form
  int key;      // NAME_AS_JSON_MEMBER: which of the member keys
  bool comma;   // NAME_AS_JSON_MEMBER: the added member follows another
  bool failed;  // no name because the lookup failed for now
};

// Appends to out what goes in place of the target bytes for name (null
// when there is none), the address's own text being address[0 ..
// address_length). False when the target stays as it is.
bool render_name(const name_target& target, const name_settings& settings, const char* name,
                 const char* address, size_t address_length, std::string* out);

#endif  // REVNAME_LOG_TEXT_NAME_FORM_H_
