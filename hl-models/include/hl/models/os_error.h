// The text forms of operating-system errors that messages embed.
#pragma once

#include <string>
#include <system_error>

namespace hl::models {

// "Permission denied (os error 13)".
std::string os_error(int errnum);
// The same for system and generic codes; any other category gives its own message.
std::string os_error(const std::error_code& ec);
// The message alone: ec.message(), but with the installed text (below) for system codes.
std::string os_error_text(const std::error_code& ec);
// Where the codes of std::system_category() are not errno values (Windows: GetLastError and
// WSAGetLastError codes), the platform layer installs their text here before main; without it
// they read as errno values.
using SystemErrorText = std::string (*)(int code);
void set_system_error_text(SystemErrorText text);

// The debug form: Os { code: 13, kind: PermissionDenied, message: "Permission denied" }
std::string os_error_debug(int errnum);

}  // namespace hl::models
