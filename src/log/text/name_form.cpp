#include "log/text/name_form.h"

#include <cstring>

#include "log/text/json_field.h"

bool render_name(int form, const name_settings& settings, const char* name, const char* address,
                 size_t address_length, bool comma, std::string* out) {
  out->clear();
  bool json = form == NAME_AS_JSON_VALUE || form == NAME_AS_JSON_MEMBER;
  if (!name && !(json && settings.no_name_text))
    return false;
  const char* text = name ? name : settings.no_name_text;
  size_t length = strlen(text);
  switch (form) {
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
      if (comma)
        out->push_back(',');
      out->append(settings.member_key);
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
