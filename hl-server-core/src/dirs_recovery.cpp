// The database file choice: completing the history recoveries that recovery markers record.
#include <sqlite3.h>

#include <fmt/format.h>

#include "dirs_internal.h"
#include "dirs_migration.h"
#include "hl/datastore/recovery.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/log.h"
#include "hl/server/config.h"
#include "hl/server/dirs.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"

namespace hl::server::dirs {

using internal::kTarget;
using internal::name_text;
namespace sq = hl::datastore::sqlite;

namespace internal {

hl::Result<void, std::string> quick_check_file(const fs::path& file) {
  auto r = datastore::quick_check_file(file);
  if (!r) return hl::err(r.error());
  return {};
}

}  // namespace internal

namespace {

// Markers lie in the product folder, beside the module folder, and start with its name: for a
// folder "hl-desk" that gives "hl-desk.recovery-pending-" plus a suffix.
constexpr std::string_view kMarkerInfix = ".recovery-pending-";

// A failed lookup counts as no file, so callers cannot tell a missing database from an unreachable
// one.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Steps 5 to 8 of the choice, under the migration lock; every error is fatal to the caller.
hl::Result<void, std::string> recover_histories(std::string_view profile, const fs::path& db,
                                                const fs::path& module, const std::vector<fs::path>& markers) {
  const std::string file_name = name_text(db);
  if (is_file(db)) {
    // An existing database that cannot be ranked must not be merged into. Returning success lets
    // startup go on with its path, and since the markers stay in place, a later start tries again.
    if (auto rank = history_rank(module, file_name); !rank) {
      hl::log::warn(kTarget,
                    "Selected history {} is corrupt, encrypted or unsupported ({}); automatic recovery deferred, "
                    "originals are untouched",
                    db.string(), rank.error());
      return {};
    }
  }
  const std::string prefix = name_text(module) + std::string(kMarkerInfix);
  for (const auto& marker : markers) {
    auto record = read_recovery_sources(marker);
    if (!record) return hl::err(fmt::format("{}: {}", marker.string(), record.error()));
    // A record may name another folder as the chosen one; its histories do not belong in this
    // database.
    if (!same_path(record->chosen_database, module)) continue;

    fs::path roaming = record->roaming_backup;
    std::error_code ec;
    // Without a backup on disk, the roaming history is read from its original place, if the record
    // names one.
    if (!fs::exists(roaming, ec) && record->roaming_original) roaming = *record->roaming_original;
    const std::string marker_name = name_text(marker);
    const std::pair<std::string, fs::path> candidates[] = {{"local", record->local_backup}, {"roaming", roaming}};
    for (const auto& [label, folder] : candidates) {
      const fs::path candidate = folder / file_name;
      // The database must not be merged into itself, and a source folder may hold no database at
      // all.
      if (same_path(candidate, db) || !is_file(candidate)) continue;
      if (auto rank = history_rank(folder, file_name); !rank) {
        hl::log::warn(kTarget,
                      "History recovery source {} is corrupt, encrypted or unsupported ({}); leaving it untouched "
                      "for manual recovery",
                      candidate.string(), rank.error());
        continue;
      }
      // With no database yet, the first readable candidate seeds it. The copy is made under a
      // working name and then renamed, so an interrupted copy never bears the database's name. The
      // same candidate still goes through recover_into below, and the next one merges into the
      // result.
      if (!fs::exists(db, ec)) {
        auto source = sq::Connection::open(candidate.string(), SQLITE_OPEN_READONLY);
        if (!source) return hl::err(fmt::format("could not open {}: {}", candidate.string(), source.error().text()));
        const fs::path working = unique_sibling(db, ".recovering-", backup_stamp());
        if (auto r = datastore::recovery::backup_database(*source, working); !r) return hl::err(r.error());
        if (auto r = plain_rename(working, db); !r)
          return hl::err(fmt::format("could not rename {} to {}: {}", working.string(), db.string(), r.error()));
      }
      const fs::path backup = unique_sibling(db, ".recovery-backup-", backup_stamp());
      // The last argument tells the sources of a marker apart, such as
      // "hl-desk.recovery-pending-local-wins:local" and the same name with ":roaming". Markers are
      // not removed here, so later starts pass the same text again.
      auto counts = datastore::recovery::recover_into(db, candidate, backup, marker_name + ":" + label);
      if (!counts) return hl::err(counts.error());
      hl::log::info(kTarget, "History recovery from {}: {} buckets created, {} events inserted, {} duplicates skipped",
                    candidate.string(), counts->buckets_created, counts->events_inserted,
                    counts->duplicates_skipped);
    }

    // Only the default profile gets the pending row, and not for the "local-wins" marker. The
    // selection file must be in the module folder and the database must exist by now.
    if (profile == models::kDefaultProfile && marker_name != prefix + "local-wins" && is_file(module / kRecoverySelectedFile) &&
        fs::exists(db, ec)) {
      auto conn = sq::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
      if (!conn) return hl::err(fmt::format("could not open {}: {}", db.string(), conn.error().text()));
      (void)conn->set_busy_timeout(30'000);
      // OR IGNORE keeps a row that already has this key, so a value other than 'pending' is not
      // set back on a later start. windows_recovery_pending reads this row.
      auto r = conn->execute_batch(
          "INSERT OR IGNORE INTO key_value(key, value, last_modified) VALUES ('windows_python_recovery', 'pending', "
          "0)");
      if (!r) return hl::err(fmt::format("could not mark the legacy import pending: {}", r.error().text()));
    }
  }
  return {};
}

}  // namespace

// Gives no path when there is no data folder. Once markers are found, the path is returned only
// after recover_histories succeeds; its errors become fatal ones.
Startup<std::optional<fs::path>> get_db_path(std::string_view profile) {
  auto data = get_data_dir(profile);
  if (!data) return hl::unexpected(data.error());
  if (!*data) return std::optional<fs::path>();
  const fs::path db = **data / db_file_name(profile);
  const fs::path module = db.parent_path();
  const fs::path product = module.parent_path();
  // Markers need a product folder above the module folder. For "data/sqlite.db" the product is
  // empty, and for "/sqlite.db" both are "/", so the path is returned without a search.
  if (module.empty() || product.empty() || module == product) return std::optional<fs::path>(db);

  auto failed = [](const std::string& why) {
    return fatal("History recovery failed; originals are preserved: " + why);
  };
  const std::string prefix = name_text(module) + std::string(kMarkerInfix);
  std::vector<fs::path> markers;
  std::error_code ec;
  fs::directory_iterator it(product, ec), end;
  // A failed listing is fatal, because taking it for "no markers" would silently skip a recorded
  // recovery.
  if (ec) return failed(fmt::format("could not list {}: {}", product.string(), models::os_error(ec)));
  for (; it != end; it.increment(ec)) {
    if (ec) return failed(fmt::format("could not list {}: {}", product.string(), models::os_error(ec)));
    std::string name = name_text(it->path());
    if (name.starts_with(prefix) && name.find(".tmp-") == std::string::npos) markers.push_back(it->path());
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error has to be caught here.
  if (ec) return failed(fmt::format("could not list {}: {}", product.string(), models::os_error(ec)));
  if (markers.empty()) return std::optional<fs::path>(db);

  // Taken only when there are markers, and held until this function returns, so it covers the
  // whole recovery.
  auto lock = migration_lock(module);
  if (!lock) return failed(fmt::format("could not lock {}: {}", module.string(), lock.error()));
  if (auto r = recover_histories(profile, db, module, markers); !r) return failed(r.error());
  return std::optional<fs::path>(db);
}

// The record kept in this process is asked first, then the database row. Any failure on the way,
// such as a missing folder, file or row, reads as not pending; the read-only open creates no
// database.
bool windows_recovery_pending() {
  if (internal::recovery_recorded()) return true;
  auto data = get_data_dir(models::kDefaultProfile);
  if (!data || !*data) return false;
  auto conn = sq::Connection::open((**data / "sqlite.db").string(), SQLITE_OPEN_READONLY);
  if (!conn) return false;
  auto stmt = conn->prepare("SELECT value FROM key_value WHERE key='windows_python_recovery'");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->column_text_strict(0);
  return value && *value == "pending";
}

}  // namespace hl::server::dirs
