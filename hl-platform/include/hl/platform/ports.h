// Whether a loopback port can be listened on now.
#pragma once

#include <cstdint>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

// Binds and listens on 127.0.0.1:`port` the way the server does (connections of an earlier
// run in TIME_WAIT do not hold the port), then lets it go: false when it is in use.
hl::Result<bool, std::error_code> loopback_port_free(uint16_t port);

}  // namespace hl::platform
