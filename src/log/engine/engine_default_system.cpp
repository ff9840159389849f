// The default engine of a build without c-ares (Windows): the system's.
#include "log/engine/engine.h"

std::unique_ptr<lookup_engine> make_default_engine(const engine_settings&) {
  return make_system_engine();
}

bool default_engine_is_cares() {
  return false;
}
