// The text forms of operating-system errors that messages embed.
#pragma once

#include <string>
#include <system_error>

namespace hl::models {

// "Permission denied (os error 13)".
std::string os_error(int errnum);
// The same for system and generic codes; any other category gives its own message.
std::string os_error(const std::error_code& ec);
// The debug form: Os { code: 13, kind: PermissionDenied, message: "Permission denied" }
std::string os_error_debug(int errnum);

}  // namespace hl::models
