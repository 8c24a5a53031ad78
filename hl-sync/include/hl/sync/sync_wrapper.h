// The simple forms of a sync: push this device's buckets below a host folder, pull one
// host's database, or pull every peer database of the sync folder.
// Log target "hl_sync::sync_wrapper".
#pragma once

#include <filesystem>
#include <string_view>

#include "hl/client/blocking.h"
#include "hl/sync/report.h"
#include "hl/sync/sync.h"

namespace hl::sync {

// A push pass into <sync_dir>/<this computer's host name>/<device id>/sync.db.
hl::Result<SyncReport, std::string> push_local(const client::blocking::HlClient& client,
                                               const std::filesystem::path& sync_dir);
// A pull pass over the one file `db` below <sync_dir>/<host>.
hl::Result<SyncReport, std::string> pull_one_db(const client::blocking::HlClient& client,
                                                const std::filesystem::path& sync_dir, std::string_view host,
                                                const std::filesystem::path& db);
// Pulls the largest database found two levels below <sync_dir>/<host>.
hl::Result<SyncReport, std::string> pull_from_hosts(std::string_view host, const client::blocking::HlClient& client,
                                                    const std::filesystem::path& sync_dir);
// Pulls every peer database of the three-level layout, one per device.
hl::Result<SyncReport, std::string> pull_all(const client::blocking::HlClient& client,
                                             const std::filesystem::path& sync_dir);

}  // namespace hl::sync
