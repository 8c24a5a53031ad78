// The status report: the sync folder, this device, the server, the daemon's direction, the
// last pass, every entry of the folder with its summary, and the warnings. It only reads.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "hl/client/blocking.h"
#include "hl/models/result.h"

namespace hl::sync::app {

// The whole report; an error only when the sync folder is unknown or cannot be listed.
hl::Result<std::string, std::string> status_command(const client::blocking::HlClient& client, std::string_view host,
                                                    uint16_t port, std::string_view profile);
// Writes the report in one write.
hl::Result<void, std::string> run_status(const client::blocking::HlClient& client, std::string_view host, uint16_t port,
                                         std::string_view profile, std::ostream& out);

}  // namespace hl::sync::app
