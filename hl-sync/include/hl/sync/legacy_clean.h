// Pruning of re-exported synced copies from this device's own staging databases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/models/result.h"

namespace hl::sync {

inline constexpr std::string_view kVacuumPendingKey = "hl-sync.clean-legacy.vacuum-pending";

struct PruneOutcome {
  uint64_t buckets_deleted = 0;
  uint64_t events_deleted = 0;
  uint64_t size_before = 0;
  uint64_t size_after = 0;
};

// The path lies in the sync folder as written and no link below the folder leads elsewhere.
hl::Result<void, std::string> check_db_path(const std::filesystem::path& sync_dir, const std::filesystem::path& db);
hl::Result<bool, std::string> is_vacuum_pending(const std::filesystem::path& db);
// Deletes the named synced buckets (and their events) in one transaction, marks the file
// for VACUUM and runs it.
hl::Result<PruneOutcome, std::string> prune_staging_db(const std::filesystem::path& sync_dir,
                                                       const std::filesystem::path& db,
                                                       const std::vector<std::string>& bucket_ids);
// Lists (dry run) or prunes every own staging database of `sync_dir`; the report goes to `out`.
hl::Result<void, std::string> clean_legacy(const client::blocking::HlClient& client,
                                           const std::filesystem::path& sync_dir, bool dry_run, std::ostream& out);

}  // namespace hl::sync
