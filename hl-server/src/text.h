// Small text helpers shared by the server's modules.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace hl::server::text {

bool valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);

// An operating-system error as "Permission denied (os error 13)".
std::string os_error(int errnum);
std::string os_error(const std::error_code& ec);
// An operating-system error in its debug form:
// Os { code: 13, kind: PermissionDenied, message: "Permission denied" }
std::string os_error_debug(int errnum);

}  // namespace hl::server::text
