// hl-desk's own places per profile, below the local application-data folder L:
// L/<product>/hl-desk/config.toml (the lock files beside it) and L/<product>/Logs/hl-desk/hl-desk.log.
// Nothing is cached: every call computes its path again and creates a missing folder again.
#pragma once

#include <filesystem>
#include <string>

#include "hl/models/fatal.h"

namespace hl::desk::dirs {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeskFolder = "hl-desk";
inline constexpr std::string_view kLogsFolder = "Logs";
inline constexpr std::string_view kConfigFile = "config.toml";
inline constexpr std::string_view kLogFile = "hl-desk.log";

// "hourloom" for the profiles default and testing, else "hourloom-<profile>" (current_profile).
std::string profile_dir_name();
// L/P/hl-desk/config.toml; the folder is created (and a misplaced Roaming copy reconciled)
// by the server's ensure_dir. Fatal "Failed to get config dir" when L is unknown.
Startup<fs::path> config_file_path();
// The folder of the single-instance lock files: the configuration folder, or "." when L is
// unknown.
Startup<fs::path> runtime_dir();
// L/P/Logs/hl-desk/hl-desk.log with its folder created; L comes from the known-folder layer
// directly, so the logs are never reconciled with the Roaming folder. Fatal "Failed to get log
// dir" when L is unknown, "Unable to create log dir: <error>" when the folder cannot be made.
Startup<fs::path> desk_log_file_path();

}  // namespace hl::desk::dirs
