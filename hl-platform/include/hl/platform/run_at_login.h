// The commands the system starts when the user logs in: the string values of the current
// user's Run key (HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows\CurrentVersion\Run), and
// whether the system's list of start-up applications has switched a value off.
//
// Windows only. Linux has no such key (start at login there is an XDG autostart entry, a
// plain file): every call fails with std::errc::not_supported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

// The command of value `name`, nullopt when there is none (or the key is missing).
hl::Result<std::optional<std::string>, std::error_code> read_run_value(std::string_view name);
// Creates or replaces value `name`, and switches it on in the list of start-up applications.
hl::Result<void, std::error_code> write_run_value(std::string_view name, std::string_view command);
// Removes value `name` (and its switch); a missing one is success.
hl::Result<void, std::error_code> delete_run_value(std::string_view name);
// Whether value `name` exists and is not switched off in the list of start-up applications.
hl::Result<bool, std::error_code> run_value_enabled(std::string_view name);

}  // namespace hl::platform
