// The sync engine: naming of synced buckets, the transfer of one source's buckets into one
// destination with its seam checks, the staging and peer databases, and one whole pass.
// Log target "hl_sync::sync".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/datastore/datastore.h"
#include "hl/sync/accessmethod.h"
#include "hl/sync/report.h"

namespace hl::sync {

inline constexpr std::string_view kSyncedInfix = "-synced-from-";
inline constexpr std::string_view kOriginKey = "$hl.sync.origin";

// ---- Naming of synced copies ----

// Lower-case ASCII letters, digits, "-" and "_" (every run of other characters one "_",
// "_" trimmed at both ends), or "unknown" when nothing is left.
std::string sanitize_origin(std::string_view text);
bool is_synced_bucket(std::string_view bucket_id);
// The part of the id before the first "-synced-from-"; the whole id without one.
std::string_view base_id(std::string_view bucket_id);
bool is_same_origin_copy(const Bucket& bucket, std::string_view base, std::string_view sanitized_origin);
// Finds or creates the bucket of `dest` that receives `source`'s events.
hl::Result<Bucket, std::string> resolve_destination(const Bucket& source, const AccessMethod& dest, bool push);
// The sanitised origins named in the ids of synced copies, and those of their provenance members.
void synced_bucket_origins(const BucketMap& buckets, std::set<std::string>& out);
void origin_tags(const BucketMap& buckets, std::set<std::string>& out);

// ---- Transfer ----

struct PassOptions {
  std::filesystem::path sync_dir;
  std::optional<std::filesystem::path> sync_db;
  std::optional<std::vector<std::string>> buckets;
  std::optional<DateTime> start_date;
  // The sync folder that holds this device's staging database, as
  // <staging_root>/<host name>/<device id>/sync.db; absent: `sync_dir`.
  std::optional<std::filesystem::path> staging_root;
};

// Drops synced copies, keeps the listed buckets (all when the list is absent, empty or
// holds "*"), and gives a bucket whose hostname is "unknown" the substitute, or refuses it.
hl::Result<std::vector<Bucket>, std::string> exclude_synced_buckets(const BucketMap& buckets,
                                                                    const std::optional<std::vector<std::string>>& filter,
                                                                    const std::optional<std::string>& device_id);

// Tunables of the transfer; the defaults are the product's.
struct TransferLimits {
  uint64_t page_size = 5000;
  uint64_t chunk_size = 5000;
  uint64_t boundary_sample = 2000;
};

// Copies every selected bucket of `source` into `dest`: one report per bucket that completed.
hl::Result<std::vector<BucketReport>, std::string> sync_datastores(const AccessMethod& source,
                                                                   const AccessMethod& dest, bool push,
                                                                   const std::optional<std::string>& device_id,
                                                                   const PassOptions& options,
                                                                   const TransferLimits& limits = {});

// ---- Seam checks ----

// Replaces destination events of the 7 days before `resume` whose source twin (same start
// and duration) has other data. Adds to the counts what it inserted and deleted.
hl::Result<void, std::string> reconcile_boundary(const AccessMethod& source, const AccessMethod& dest,
                                                 const std::string& source_id, const std::string& dest_id,
                                                 DateTime resume, int64_t& inserted, int64_t& deleted);

// (end time in ns, data as compact JSON) of an event.
using BoundaryKey = std::pair<int64_t, std::string>;
using BoundaryKeys = std::map<BoundaryKey, uint64_t>;
// The newest `sample` destination events, of those that end at or after `since` when given.
hl::Result<BoundaryKeys, std::string> load_boundary_keys(const AccessMethod& dest, const std::string& dest_id,
                                                         uint64_t sample = 2000,
                                                         std::optional<DateTime> since = std::nullopt);
// Drops from `events` (oldest first) those the multiset holds, as often as it holds them.
uint64_t skip_boundary_duplicates(BoundaryKeys& keys, std::vector<Event>& events);

// ---- Staging and peer databases ----

// <folder>/<device_id>/sync.db, created when missing, after the legacy test.db is moved.
// Refused when the folder, the device folder or a database file there is a link.
hl::Result<datastore::Datastore, std::string> open_staging_db(const std::filesystem::path& folder,
                                                              std::string_view device_id);

struct PeerRefused {
  std::string message;
};
struct PeerFailed {
  std::string error;
};
using PeerOpen = std::variant<datastore::Datastore, PeerRefused, PeerFailed>;
PeerOpen open_peer_db(const std::filesystem::path& path);
hl::Result<datastore::Datastore, DatastoreError> check_peer_db_version(const std::filesystem::path& path);

// ---- The pass ----

hl::Result<SyncReport, std::string> sync_run(const client::blocking::HlClient& client, const PassOptions& options,
                                             SyncMode mode, const TransferLimits& limits = {});

// ---- Listing ----

hl::Result<void, std::string> print_buckets(const AccessMethod& access);
hl::Result<void, std::string> list_command(const client::blocking::HlClient& client,
                                           const std::filesystem::path& sync_dir);

}  // namespace hl::sync
