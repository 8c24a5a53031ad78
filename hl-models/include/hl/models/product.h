// Facts about the product that every program shares: its folder name, ports, profiles and
// version texts (the latter generated from the build's project version, see version.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hl/models/version.h"

namespace hl::models {

// The folder below the application-data folders; other profiles use "hourloom-<profile>".
inline constexpr std::string_view kProductFolder = "hourloom";

inline constexpr uint16_t kDefaultPort = 5600;
// The port of the testing profile.
inline constexpr uint16_t kTestingPort = 5666;

inline constexpr std::string_view kDefaultProfile = "default";
inline constexpr std::string_view kTestingProfile = "testing";
// The environment variable that hands the chosen profile to child programs (a literal, so
// .data() is a C string).
inline constexpr std::string_view kProfileEnv = "HL_PROFILE";

// The product folder of a profile by the plain rule: kProductFolder for the default profile
// (and an empty name), else "hourloom-<profile>". The server and the desktop program each
// place the testing profile by a rule of their own on top of this.
inline std::string product_folder_name(std::string_view profile) {
  if (profile.empty() || profile == kDefaultProfile) return std::string(kProductFolder);
  return std::string(kProductFolder) + "-" + std::string(profile);
}

}  // namespace hl::models
