// The device identifier: a UUID text kept in the file "device_id" of the server's
// configuration folder, created on the first run and kept for good.
#pragma once

#include <filesystem>
#include <string>

#include "hl/models/fatal.h"

namespace hl::server {

// Reads the file of the stored profile's configuration folder on every call.
Startup<std::string> get_device_id();
// The same for the file "device_id" in `folder`.
Startup<std::string> device_id_in(const std::filesystem::path& folder);

}  // namespace hl::server
