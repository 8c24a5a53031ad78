// What hl-sync reads before a command runs: the profile, the sync folder, its own config.toml
// (with the daemon's choice to pull) and, for a server on this machine, the server's port and
// API key. Nothing here prints or logs; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hl/models/result.h"

namespace hl::sync::app {

namespace fs = std::filesystem;

// Written byte for byte when the sync tool's config.toml is missing (109 bytes).
inline constexpr std::string_view kSyncConfigTemplate =
    "# hl-sync config\n"
    "[daemon]\n"
    "pull = false   # default; set true to import peers from the sync folder every pass\n";

inline constexpr std::string_view kSyncModule = "hl-sync";

struct SyncConfig {
  bool pull = false;  // [daemon] pull
};

// A non-empty option, else a non-empty HL_PROFILE, else "testing" with the flag, else "default".
std::string choose_profile(const std::optional<std::string>& option, bool testing,
                           const std::optional<std::string>& env_profile);
// The reasons, in the order they are tested; success for a valid name.
hl::Result<void, std::string> check_profile_name(std::string_view name);

// $HL_SYNC_DIR as it is (even empty or relative), else <home>/HourloomSync.
hl::Result<fs::path, std::string> sync_dir();
// Starts with "/": the one form of an absolute path here.
bool is_absolute_path(const fs::path& p);
// The sync folder of commands that write or prune: sync_dir(), refused unless absolute.
hl::Result<fs::path, std::string> writable_sync_dir();
// The sync db must be absolute and lie in `folder`, compared component by component.
hl::Result<void, std::string> check_sync_db(const fs::path& folder, const fs::path& db);

// <local>/<product folder>/hl-sync, created (a misplaced Roaming copy reconciled first).
hl::Result<fs::path, std::string> sync_config_dir();
// The same folder, or its winning Roaming twin; nothing is created.
hl::Result<fs::path, std::string> find_sync_config_dir();
// Writes the template when no regular file is there, then reads it.
hl::Result<std::pair<SyncConfig, fs::path>, std::string> load_sync_config(const fs::path& folder);
// Creates nothing: no config when no regular file is there.
hl::Result<std::pair<std::optional<SyncConfig>, fs::path>, std::string> read_sync_config(const fs::path& folder);
hl::Result<SyncConfig, std::string> parse_sync_config(std::string_view text);

struct ServerSettings {
  std::optional<std::string> api_key;  // never empty
  uint16_t port = 0;
};
std::optional<fs::path> server_config_path(bool testing);
hl::Result<ServerSettings, std::string> read_server_config(bool testing, const std::optional<fs::path>& path);

bool is_local_host(std::string_view host);
// An IPv6 address in brackets; anything else as it is.
std::string url_host(std::string_view host);

}  // namespace hl::sync::app
