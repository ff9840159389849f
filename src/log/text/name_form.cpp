/*
 * Builds the text that one target puts into a line, laid out by the target's form, and answers
 * false when the address should stay untouched.
 */
#include "log/text/name_form.h"

#include <cstring>

#include "log/text/json_field.h"

bool render_name(const name_target& target, const name_settings& settings, const char* name,
                 const char* address, size_t address_length, std::string* out) {
  out->clear();
  bool json = target.form == NAME_AS_JSON_VALUE || target.form == NAME_AS_JSON_MEMBER;
  const char* none =
      target.failed && settings.failure_text ? settings.failure_text : settings.no_name_text;
  // Without a name, just the two forms that write a whole JSON value can fall back on a set text;
  // the others, NAME_IN_JSON_STRING included, leave the address as it is.
  if (!name && !(json && none))
    return false;
  const char* text = name ? name : none;
  size_t length = strlen(text);
  switch (target.form) {
    case NAME_BESIDE_ADDRESS:
      out->append(text, length);
      out->push_back('[');
      out->append(address, address_length);
      out->push_back(']');
      return true;
    case NAME_IN_JSON_STRING:
      append_json_escaped(text, length, out);
      return true;
    case NAME_AS_JSON_MEMBER:
      // With comma set, the key "host" and the name a.example, out becomes ,"host":"a.example".
      // The key is not escaped here, since it is stored as a finished JSON string.
      if (target.comma)
        out->push_back(',');
      if (target.key >= 0 && static_cast<size_t>(target.key) < settings.member_keys.size())
        out->append(settings.member_keys[static_cast<size_t>(target.key)]);
      out->push_back(':');
      [[fallthrough]];  // then the value
    case NAME_AS_JSON_VALUE:
      out->push_back('"');
      append_json_escaped(text, length, out);
      out->push_back('"');
      return true;
    default:
      out->append(text, length);
      return true;
  }
}
