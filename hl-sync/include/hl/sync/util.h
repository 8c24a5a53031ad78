// The sync folder: its layout, the discovery of peer databases, the classification of its
// entries and the hints a pull adds to its report. Only reads the folder.
// Log target "hl_sync::util".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "hl/models/datetime.h"
#include "hl/models/result.h"

namespace hl::sync {

namespace fs = std::filesystem;

// The path's text with parts that are not UTF-8 replaced by U+FFFD.
std::string display_path(const fs::path& p);
// The path's text in double quotes, backslashes, quotes and control characters escaped.
std::string quoted_path(const fs::path& p);
// Compared component by component, each by its bytes.
bool path_less(const fs::path& a, const fs::path& b);
// The extension after the last dot (not a leading one) is exactly "db".
bool is_db_file_name(const fs::path& name);
// A folder name taken from outside (device id, host name) must be one plain path segment:
// not empty, ".", "..", and without "/" or NUL. The error names `what`.
hl::Result<void, std::string> check_path_segment(std::string_view segment, std::string_view what);

struct RemoteDb {
  std::string hostname;
  std::string device_id;
  fs::path path;
  uint64_t size = 0;
  // Why the entry is never read: a symbolic link (its target may lie outside the sync
  // folder). Such a record is always skipped with this reason.
  std::optional<std::string> refused = std::nullopt;
};

// The reason given for an entry of the sync folder that is a symbolic link.
std::string link_refusal(const fs::path& p);

struct PeerSelection {
  std::vector<RemoteDb> selected;
  std::vector<std::pair<RemoteDb, std::string>> skipped;
};

// <folder>/<host>/<device>/<name>.db; a missing folder gives an empty list.
hl::Result<std::vector<RemoteDb>, std::error_code> list_remote_dbs(const fs::path& folder);
// <folder>/<device>/<name>.db, this device's own folder left out; then one file per device.
hl::Result<PeerSelection, std::error_code> find_remotes(const fs::path& folder, std::string_view device_id,
                                                        const std::optional<fs::path>& limit);
hl::Result<std::vector<fs::path>, std::error_code> find_remote_paths(const fs::path& folder,
                                                                     std::string_view device_id);
PeerSelection pick_device_db(std::vector<RemoteDb> records);
// The largest file, the smaller path among equals; test.db never beside a sync.db.
std::optional<size_t> pick_largest_db(const std::vector<std::pair<fs::path, uint64_t>>& candidates);
// The peers of a pull: with `sync_db` only that file two levels below the folder; else both
// layouts without this device's own files, one file per device.
hl::Result<PeerSelection, std::error_code> discover_peers(const fs::path& folder, std::string_view device_id,
                                                          const std::optional<fs::path>& sync_db);

// ---- Diagnosis ----

enum class EntryKind { Peer, OwnStaging, Unrecognised };
enum class DbLayout { TwoLevel, ThreeLevel };
std::string_view kind_label(EntryKind k);
std::string_view layout_label(std::optional<DbLayout> l);

struct SyncDirEntry {
  std::optional<uint64_t> size;
  fs::path path;
  std::optional<fs::path> db_path;
  std::optional<std::string> hostname;
  std::optional<std::string> device_id;
  std::optional<std::string> reason;
  std::optional<DbLayout> layout;
  EntryKind kind = EntryKind::Unrecognised;
};

hl::Result<std::vector<SyncDirEntry>, std::error_code> classify_sync_dir(const fs::path& folder,
                                                                         const std::optional<std::string>& device_id);
std::string format_sync_dir_entry(const SyncDirEntry& e);
std::string human_size(uint64_t bytes);

struct PeerDbSummary {
  std::vector<std::pair<std::string, int64_t>> buckets;
  std::optional<std::string> hostname;
  uint64_t bucket_count = 0;
  int64_t event_count = 0;
  std::optional<models::DateTime> newest;
};
// Read through an immutable read-only connection: no -wal or -shm file appears beside it.
hl::Result<PeerDbSummary, std::string> summarize_peer_db(const fs::path& path);

std::vector<std::string> pull_hints(const fs::path& folder, const std::optional<std::string>& device_id,
                                    const std::vector<fs::path>& chosen);

}  // namespace hl::sync
