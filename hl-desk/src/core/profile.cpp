// Profile names, their resolution and the HL_PROFILE variable.
#include "hl/desk/profile.h"

#include <cstdlib>

#include <fmt/format.h>

#include "hl/desk/stop.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/platform/system.h"
#include "text.h"

namespace hl::desk {

// Checks profile names and decides which profile a run uses. resolve_profile combines the command
// line, the testing flag and the environment at start; export_profile_env stores a name in the
// environment, where current_profile finds it later. All sources go through validate_profile_name,
// which wants a lowercase ASCII name of at most 32 bytes that starts with a letter.
hl::Result<void, std::string> validate_profile_name(std::string_view name) {
  if (name.empty()) return hl::err(std::string("profile name must not be empty"));
  if (name.size() > 32) return hl::err(fmt::format("profile name too long ({} chars, max 32)", name.size()));
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!ascii_letter(name[0]))
    return hl::err(fmt::format("profile name must start with a letter, got '{}'", text::first_char(name)));
  // All bytes before `i` are ASCII, so a bad byte starts a character and the message can show that
  // character whole.
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_')
      return hl::err(fmt::format("invalid character '{}' in profile name", text::first_char(name.substr(i))));
  }
  // Tested last: `Ab!` is reported for the `!`, `Ab` for its case.
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return hl::err(std::string("profile name must be lowercase"));
  return {};
}

hl::Result<std::string, std::string> resolve_profile(const std::optional<std::string>& profile, bool testing) {
  std::optional<std::string> env = platform::env_text(std::string(models::kProfileEnv));
  // An empty variable counts as unset, not as an invalid name.
  if (env && env->empty()) env.reset();
  if (profile) {
    if (auto v = validate_profile_name(*profile); !v) return hl::err(std::move(v.error()));
    if (testing && *profile != models::kTestingProfile)
      return hl::err(
          fmt::format("--testing conflicts with --profile {}: --testing is an alias for --profile testing", *profile));
    return *profile;
  }
  // Outranks the variable, which is then not even validated.
  if (testing) return std::string(models::kTestingProfile);
  if (env) {
    if (auto v = validate_profile_name(*env); !v) return hl::err(std::move(v.error()));
    return std::move(*env);
  }
  return std::string(models::kDefaultProfile);
}

std::string current_profile() {
  auto env = platform::env_text(std::string(models::kProfileEnv));
  // An invalid name falls back to the default here, where resolve_profile returns an error.
  if (env && validate_profile_name(*env)) return std::move(*env);
  return std::string(models::kDefaultProfile);
}

void export_profile_env(std::string_view profile) {
  if (auto set = platform::set_env(std::string(models::kProfileEnv), std::string(profile)); !set)
    stop(fmt::format("Failed to set HL_PROFILE: {}", models::os_error(set.error())));
}

}  // namespace hl::desk
