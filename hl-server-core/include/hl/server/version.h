// The process-wide version text that the server reports.
#pragma once

#include <string>
#include <string_view>

namespace hl::server {

// Replaces the stored text; the last call wins.
void set_version(std::string_view version);
// The stored text, or models::kServerVersionUnset ("v0.14.0") when none was stored.
std::string get_version();

}  // namespace hl::server
