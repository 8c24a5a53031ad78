// Whether a loopback port can be listened on now.
#pragma once

#include <cstdint>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

// Binds and listens on 127.0.0.1:`port` the way the server does (connections of an earlier
// run in TIME_WAIT do not hold the port), then lets it go: false when it is in use.
hl::Result<bool, std::error_code> loopback_port_free(uint16_t port);

// Sets what a listening socket needs before its bind, the way loopback_port_free probes: on
// Linux SO_REUSEADDR (connections of an earlier run in TIME_WAIT do not hold the port), on
// Windows SO_EXCLUSIVEADDRUSE (no other program can bind the port while it listens; the
// reusing option there would let one take a busy port). The socket is not inherited by the
// programs this one starts: a web view's helper processes would hold the port, and take its
// connections, after this program ended or restarted.
std::error_code claim_listening_port(int socket);

}  // namespace hl::platform
