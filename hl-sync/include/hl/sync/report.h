// The report of a sync pass: its records, the one-line summary, the printed block and the
// last-sync report file. Log target "hl_sync::report".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/datetime.h"
#include "hl/models/result.h"

namespace hl::sync {

enum class SyncMode { Push, Pull, Both };

// "push", "pull", "both".
std::string_view mode_name(SyncMode mode);
// Exactly the three names, letter case included.
std::optional<SyncMode> parse_mode(std::string_view text);

struct BucketReport {
  std::string bucket_id;  // the destination bucket
  int64_t events_new = 0;  // destination count after minus before
  std::optional<models::DateTime> resumed_at;
};

struct PeerOutcome {
  enum class Kind { Imported, Skipped, Failed };
  Kind kind = Kind::Imported;
  std::string text;  // the reason of Skipped, the error of Failed

  static PeerOutcome imported() { return {Kind::Imported, {}}; }
  static PeerOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  static PeerOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }
};

struct PeerReport {
  std::string device_id;
  std::string hostname;
  std::string path;
  PeerOutcome outcome;
  std::vector<BucketReport> buckets;  // empty unless imported
};

struct SyncReport {
  models::DateTime started;
  models::DateTime finished;
  SyncMode mode = SyncMode::Both;
  std::vector<PeerReport> peers;
  std::vector<BucketReport> pushed;
  std::vector<std::string> warnings;

  // started = finished = now, empty lists.
  static SyncReport begin(SyncMode mode);

  // Each text is logged at warn and appended.
  void add_warnings(const std::vector<std::string>& texts);
  void add_pull_failure(std::string_view host, std::string_view error);
  void add_push_failure(std::string_view error);
  // Earlier start, later finish, both when the modes differ, the other's lists appended.
  void merge(const SyncReport& other);
  int64_t total_new_events() const;
  std::string summary() const;
  // The "Last pass" block.
  std::string print() const;

  // The file's JSON form: pretty-printed, members in their fixed order.
  std::string to_json_text() const;
  static hl::Result<SyncReport, std::string> from_json_text(std::string_view text);

  // Writes the report file through a temporary sibling; failures are logged, never returned.
  void persist() const;
  // None when there is no file.
  static hl::Result<std::optional<SyncReport>, std::string> load_last();
};

// $HL_SYNC_LAST_REPORT when set and not empty; else <server data folder>/hl-sync/
// last-sync-report.json of the stored profile; "Could not get data dir" without one.
hl::Result<std::filesystem::path, std::string> last_report_path();

}  // namespace hl::sync
