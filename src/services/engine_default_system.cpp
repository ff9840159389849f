// The default engine of a build without c-ares (Windows): the system's.
#include "services/engine.h"

const lookup_engine* default_engine() {
  return system_engine();
}
