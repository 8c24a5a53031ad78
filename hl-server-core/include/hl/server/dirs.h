// Per-profile folders of the server: names, resolution (with the reconciliation of a
// misplaced Roaming copy) and the database file choice with its history recovery.
// What only the folder code and its tests use is in src/dirs_migration.h.
// Log target "hl_server::dirs".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/fatal.h"

namespace hl::server::dirs {

namespace fs = std::filesystem;

inline constexpr std::string_view kServerModule = "hl-server-ng";

// ---- Names ----

std::optional<fs::path> local_app_data_dir();
// The product folder of a profile: models::product_folder_name, except that the testing
// profile shares the default folder while an older layout keeps its files there.
std::string profile_dir_name(std::string_view profile);
// The testing profile while testing-named files of the older layout lie in the default folder.
bool legacy_testing_layout(std::string_view profile);

// ---- Resolution ----

// base/product/module, or the Roaming twin when it would win; nothing is created or moved.
fs::path module_dir_path(const fs::path& base, std::string_view product, std::string_view module);

// base/product/module, created; the first call in a process for a folder reconciles it with
// its Roaming twin (a winning Roaming copy is migrated into place).
Startup<fs::path> ensure_dir(const fs::path& base, std::string_view product, std::string_view module);
// nullopt when the Local folder is unknown.
Startup<std::optional<fs::path>> get_config_dir();
Startup<std::optional<fs::path>> get_data_dir(std::string_view profile);
Startup<std::optional<fs::path>> get_data_dir();  // the stored profile

// ---- Database file choice ----

// The database file of the profile, after completing recorded history recoveries;
// nullopt when the Local folder is unknown.
Startup<std::optional<fs::path>> get_db_path(std::string_view profile);
// Whether this process recorded a database to recover, or the default profile's database
// marks a recovery as pending.
bool windows_recovery_pending();

}  // namespace hl::server::dirs
