// The c-ares engine: many lookups in flight over one channel, through
// the sockets its creator gives it, or c-ares's own.
#ifndef REVNAME_LOG_ENGINE_ENGINE_ARES_H_
#define REVNAME_LOG_ENGINE_ENGINE_ARES_H_

#include <memory>

#include "log/engine/engine.h"
#include "os/sockets.h"

// An engine that talks through `sockets` (null: c-ares's own), reads the
// hosts file at hosts_path when it starts and asks as settings say; null
// when there is no memory.
std::unique_ptr<lookup_engine> make_ares_engine(std::unique_ptr<socket_layer> sockets,
                                                const char* hosts_path,
                                                const engine_settings& settings = {});

#endif  // REVNAME_LOG_ENGINE_ENGINE_ARES_H_
