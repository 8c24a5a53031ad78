// The steps behind hl/server/dirs.h that only the folder code and its tests use: the Roaming
// folder and the testing layout checks, recovery markers, the history comparison, and the
// reconciliation and migration of a misplaced folder with its copy, rename and lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl/platform/file_lock.h"
#include "hl/models/requests.h"
#include "hl/models/result.h"
#include "hl/server/dirs.h"

namespace hl::server::dirs {

using models::RecoverySources;

inline constexpr std::string_view kDeskModule = "hl-desk";
inline constexpr std::string_view kRecoverySelectedFile = ".windows-recovery-selected";

// Copies one file; the number of bytes copied.
using CopyFn = std::function<hl::Result<uint64_t, std::string>(const fs::path& from, const fs::path& to)>;
// Renames, replacing an existing target.
using RenameFn = std::function<hl::Result<void, std::string>(const fs::path& from, const fs::path& to)>;

hl::Result<uint64_t, std::string> plain_copy(const fs::path& from, const fs::path& to);
hl::Result<void, std::string> plain_rename(const fs::path& from, const fs::path& to);

std::optional<fs::path> roaming_app_data_dir();
// Local, then Roaming; unknown ones left out.
std::vector<fs::path> base_folders();

bool testing_files_in_default_folder(std::string_view profile, const std::vector<fs::path>& bases);
// "sqlite-testing.db" under the legacy testing layout, else "sqlite.db".
std::string db_file_name(std::string_view profile);

// ---- Recovery markers ----

// Local "%Y%m%d-%H%M%S", a dash, a new v4 UUID.
std::string backup_stamp();
std::string new_uuid();
hl::Result<void, std::string> write_recovery_sources(const fs::path& marker, const RecoverySources& record,
                                                     const RenameFn& rename);
hl::Result<RecoverySources, std::string> read_recovery_sources(const fs::path& marker);

// ---- Reconciliation and migration ----

// Compared component by component; a trailing separator does not count, letter case does.
bool same_path(const fs::path& a, const fs::path& b);

struct HistoryRank {
  std::optional<int64_t> latest_start;
  uint64_t event_count = 0;
  auto operator<=>(const HistoryRank&) const = default;
  std::string debug_string() const;  // "(Some(5), 3)"
};
hl::Result<HistoryRank, std::string> history_rank(const fs::path& folder, std::string_view file_name);

bool has_database_file(const fs::path& folder);
bool has_entries(const fs::path& folder);
// True when the Roaming twin is the one to use.
bool choose_module_dir(const fs::path& target, const fs::path& misplaced);

// An exclusive lock on "<name>.migration-lock" beside the folder; held until destroyed.
class MigrationLock {
 public:
  MigrationLock() = default;

 private:
  friend hl::Result<MigrationLock, std::string> migration_lock(const fs::path& folder);
  explicit MigrationLock(platform::LockFile file) : file_(std::move(file)) {}
  platform::LockFile file_;  // closing it releases the lock
};
hl::Result<MigrationLock, std::string> migration_lock(const fs::path& folder);

// A sibling named name + infix + tag, followed by "-2", "-3", ... while taken.
fs::path unique_sibling(const fs::path& path, std::string_view infix, std::string_view tag);
hl::Result<void, std::string> copy_dir_verified(const fs::path& from, const fs::path& to, const CopyFn& copy);
hl::Result<void, std::string> migrate_dir(const fs::path& target, const fs::path& misplaced, const CopyFn& copy);

struct Reconciled {
  fs::path in_use;
  bool recorded = false;
};
Reconciled reconcile_misplaced_dir(const fs::path& target, const fs::path& misplaced, const CopyFn& copy);

}  // namespace hl::server::dirs
