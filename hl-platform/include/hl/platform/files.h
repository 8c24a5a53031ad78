// File operations that the other targets name by their need.
#pragma once

#include <filesystem>
#include <system_error>

namespace hl::platform {

// Renames `from` to `to` unless `to` exists: then std::errc::file_exists and nothing moves.
// The test and the move are one step (renameat2 with RENAME_NOREPLACE; on a file system
// without it, a hard link and an unlink), so a target that appears meanwhile is never replaced.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace hl::platform
