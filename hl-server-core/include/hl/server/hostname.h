// The machine's host name, asked from the system on every call.
#pragma once

#include <string>

namespace hl::server {

// "unknown" when the system gives none or a name that is not valid UTF-8.
std::string get_hostname();

}  // namespace hl::server
