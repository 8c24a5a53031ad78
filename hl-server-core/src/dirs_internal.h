// What the folder code shares between its files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "hl/models/result.h"

namespace hl::server::dirs::internal {

inline constexpr std::string_view kTarget = "hl_server::dirs";

// The direct entries of a folder, without unreadable ones and without working names of a
// migration (".migrating-", ".migrated-", ".pre-migration-"); empty when it cannot be listed.
std::vector<std::filesystem::directory_entry> listing(const std::filesystem::path& folder);

// The last component's name as text, invalid UTF-8 replaced.
std::string name_text(const std::filesystem::path& p);

// The datastore's quick check of a database file (success also for files that are no
// SQLite database); the error text names the file.
hl::Result<void, std::string> quick_check_file(const std::filesystem::path& file);

// Whether a migration of the default product folder recorded a database in this process.
bool recovery_recorded();

}  // namespace hl::server::dirs::internal
