// Profile names: their check, the choice among --profile, --testing and HL_PROFILE, and the
// environment variable that hands the profile to child programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::desk {

// One error message, or success.
hl::Result<void, std::string> validate_profile_name(std::string_view name);
// `--profile`, then `--testing`, then HL_PROFILE (set, UTF-8, not empty), then "default".
// Names from `--profile` and HL_PROFILE are validated; the error is the message alone.
hl::Result<std::string, std::string> resolve_profile(const std::optional<std::string>& profile, bool testing);
// HL_PROFILE when it is set, UTF-8 and a valid name; otherwise "default".
std::string current_profile();
// Sets HL_PROFILE for this process and every child started afterwards.
void export_profile_env(std::string_view profile);

}  // namespace hl::desk
