// Database recovery copy and file checks: quick_check_file, the verified online backup, and the
// one-time merge of a recovery source into the datastore's file.
#include "recovery.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/platform/files.h"
#include "hl/platform/install.h"
#include "sql_store.h"

namespace hl::datastore {
namespace {

constexpr std::string_view kTarget = "hl_datastore::recovery";
constexpr int kBackupStepPages = 128;
constexpr auto kBackupPause = std::chrono::milliseconds(10);
constexpr int kBusyTimeoutMs = 5000;
// Used for the two databases that other processes may have open, the target and the recovery
// source; the scratch copy and the safety copy get the shorter timeout above.
constexpr int kRecoveryBusyTimeoutMs = 30000;

std::string failed(std::string_view detail) { return fmt::format("Database recovery failed: {}", detail); }
std::string failed(const sqlite::Error& e) { return failed(e.debug_string()); }
std::string failed(const DatastoreError& e) { return failed(e.debug_string()); }
std::string system_error(int err) { return std::strerror(err); }

// Errors leave here already worded by failed(), so callers pass them on unchanged; wrapping them
// again would double the "Database recovery failed" prefix.
hl::Result<sqlite::Connection, std::string> open_db(const std::filesystem::path& path, int flags, int busy_ms) {
  auto conn = sqlite::Connection::open(path.string(), flags);
  if (!conn) return hl::err(failed(conn.error()));
  if (auto r = conn->set_busy_timeout(busy_ms); !r) return hl::err(failed(r.error()));
  return std::move(*conn);
}

// The online backup of "main" to "main", 128 pages a step; a busy or locked source is waited
// for (10 ms pauses), never given up on.
hl::Result<void, std::string> copy_database(sqlite::Connection& from, sqlite::Connection& to) {
  sqlite3_backup* backup = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
  if (backup == nullptr) {
    // SQLite records a failed init on the destination connection, which is why the error is read
    // from `to` and not from `from`.
    int rc = sqlite3_errcode(to.raw());
    return hl::err(failed(to.last_error(rc)));
  }
  while (true) {
    int rc = sqlite3_backup_step(backup, kBackupStepPages);
    if (rc == SQLITE_DONE) break;
    // SQLITE_OK means that pages were copied and more remain, so the pause also follows each
    // successful step. A source of 1000 pages takes eight steps: seven copy 896 pages with a pause
    // after each, and the eighth copies the last 104 and returns SQLITE_DONE. SQLite holds its
    // read lock on the source only during a step, so writers can get in during the pauses.
    if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(kBackupPause);
      continue;
    }
    // The handle has to be finished on the error path too, or it leaks and keeps the destination
    // tied to the backup. The result is ignored because `rc` already holds the failure to report.
    sqlite3_backup_finish(backup);
    return hl::err(failed(to.last_error(rc)));
  }
  int rc = sqlite3_backup_finish(backup);
  if (rc != SQLITE_OK) return hl::err(failed(to.last_error(rc)));
  return {};
}

// The first row's first column of "PRAGMA quick_check".
hl::Result<std::string, sqlite::Error> run_quick_check(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA quick_check");
  if (!st) return hl::err(st.error());
  auto row = st->step();
  if (!row) return hl::err(row.error());
  // No row, or a first column that is not text, becomes an empty string. Callers compare the
  // report with "ok", so both count as a failed check.
  if (!*row) return std::string();
  auto text = st->column_text_strict(0);
  return text ? std::string(*text) : std::string();
}

// Rolls the target's transaction back on every return that did not commit.
struct RollbackGuard {
  sqlite::Connection& conn;
  ~RollbackGuard() {
    // After a successful COMMIT no transaction is open and this does nothing. The guard only
    // refers to the connection, so it must be declared after it in order to run while the
    // connection is still open. A destructor has no way to report a failed rollback, hence the
    // dropped result.
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  }
};

void warn_unreadable(const std::filesystem::path& source_path, const DatastoreError& e) {
  log::warn(kTarget,
            "History recovery source {} has unreadable event content ({}); leaving it untouched for manual recovery",
            source_path.string(), e.text());
}

// Why a recovery source is left alone; returned as zero counts, not as a failure.
struct LeftForManualRecovery {};

using Inspection = hl::Result<std::optional<LeftForManualRecovery>, std::string>;

// Reads every event of every scratch bucket strictly, so that a source with unreadable
// content is known before a safety copy is written or the target is touched.
Inspection inspect_events(sqlite::Connection& scratch, SqlStore& source, const std::filesystem::path& source_path) {
  // There are three outcomes: nullopt when all events can be read, LeftForManualRecovery at the
  // first corrupt event, and an error for any other failure. Only corruption is a reason to leave
  // the source alone; a failing read ends the recovery with an error.
  for (const auto& [id, bucket] : source.buckets()) {
    auto events = source.get_events(scratch, id, std::nullopt, std::nullopt, std::nullopt, EventReadMode::Strict);
    if (events) continue;
    if (events.error().kind() == DatastoreError::Kind::CorruptEvent) {
      warn_unreadable(source_path, events.error());
      return LeftForManualRecovery{};
    }
    return hl::err(failed(events.error()));
  }
  return std::nullopt;
}

}  // namespace

// Hashes the same fields that the defaulted operator== compares, so equal keys get equal hashes. A
// field left out of the comparison must be left out here as well, or duplicates would land in
// different buckets of the set and be missed.
size_t EventDedupKeyHash::operator()(const EventDedupKey& k) const {
  size_t h = std::hash<std::string>{}(k.data);
  auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<uint64_t>(k.timestamp.unix_secs()));
  mix(k.timestamp.subsec_nanos());
  mix(static_cast<uint64_t>(k.duration_nanos));
  return h;
}

// Two events with the same timestamp, the same data and a duration of 1.5 s (1500000000 ns) get
// equal keys even if their row ids differ. Signed 64-bit nanoseconds reach about 292 years; a
// longer duration is an error rather than a clamped value, which could make different events look
// equal.
hl::Result<EventDedupKey, std::string> event_dedup_key(const models::Event& event) {
  auto nanos = event.duration.total_nanos();
  if (!nanos) return hl::err(std::string("duration out of range"));
  try {
    return EventDedupKey{event.timestamp, *nanos, models::to_json_text(event.data)};
  } catch (const std::exception& e) {
    return hl::err(failed(e.what()));
  }
}

// False means that the file could not be read or does not carry the SQLite header, true that the
// check passed, and an error that it looks like a database but could not be opened or checked, or
// is damaged. The header test matters for an empty file, which SQLite itself would accept as a
// valid empty database.
hl::Result<bool, std::string> quick_check_file(const std::filesystem::path& path) {
  // Only a regular file is read, and a FIFO named *.db does not wait for a writer.
  platform::FileRead how;
  how.regular_only = true;
  how.max_bytes = 16;
  auto header = platform::read_file(path, how);
  // The length is given because the header's 16th byte is a NUL: built from the bare literal, the
  // view would stop at 15 characters and never match.
  if (!header || *header != std::string_view("SQLite format 3\0", 16)) return false;

  // Without SQLITE_OPEN_CREATE, a file that disappears after the header was read gives an error
  // instead of a new empty database. Write access lets SQLite roll back a journal left by an
  // interrupted writer.
  auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return hl::err(fmt::format("could not open {}: {}", path.string(), conn.error().text()));
  (void)conn->set_busy_timeout(kBusyTimeoutMs);
  auto report = run_quick_check(*conn);
  if (!report) return hl::err(fmt::format("quick_check failed on {}: {}", path.string(), report.error().text()));
  if (*report != "ok") return hl::err(fmt::format("quick_check on {} reported: {}", path.string(), *report));
  return true;
}

namespace recovery {

hl::Result<void, std::string> backup_database(sqlite::Connection& source, const std::filesystem::path& destination) {
  platform::FileWrite created;
  created.durable = false;  // flushed once the copy is in it
  // A failure at the Close step alone does not end the backup; the open below then decides whether
  // the file is usable.
  if (auto w = platform::write_file(destination, "", created); !w && w.error().step != platform::FileStep::Close)
    return hl::err(failed(system_error(w.error().error.value())));
  {
    // The block closes the copy's connection before the file is flushed, so that the sync covers
    // everything SQLite wrote. On an error the file stays at the destination, so its existence
    // alone does not prove a complete copy.
    auto dest = open_db(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeoutMs);
    if (!dest) return hl::err(std::move(dest.error()));
    if (auto r = copy_database(source, *dest); !r) return r;
    auto report = run_quick_check(*dest);
    if (!report) return hl::err(failed(report.error()));
    if (*report != "ok") return hl::err(fmt::format("Backup quick_check failed: {}", *report));
  }
  if (std::error_code synced = platform::sync_path(destination)) return hl::err(failed(system_error(synced.value())));
  return {};
}

hl::Result<bool, std::string> is_marked_done(sqlite::Connection& conn, std::string_view key) {
  // Looked up first because preparing the query below fails when the table does not exist; a
  // database without key_value simply has no marker.
  auto has_table = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='key_value')");
  if (!has_table) return hl::err(failed(has_table.error()));
  auto row = has_table->step();
  if (!row) return hl::err(failed(row.error()));
  if (!*row || has_table->column_int64(0) == 0) return false;

  auto st = conn.prepare("SELECT value FROM key_value WHERE key=?1");
  if (!st) return hl::err(failed(st.error()));
  if (auto r = st->bind(1, key); !r) return hl::err(failed(r.error()));
  row = st->step();
  if (!row) return hl::err(failed(row.error()));
  if (!*row) return false;
  // A marker row whose value is not text is an error, not "not done", so the merge does not run a
  // second time on a doubtful marker. What the text says is not compared.
  if (!st->column_text_strict(0))
    return hl::err(failed(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH, "value of the marker row is not text"}));
  return true;
}

// Needs the table key_value, so the target's schema is migrated before this is called. The time is
// stored in whole seconds since the epoch.
hl::Result<void, std::string> mark_done(sqlite::Connection& conn, std::string_view key) {
  auto st = conn.prepare("INSERT INTO key_value(key, value, last_modified) VALUES (?1, 'done', ?2)");
  if (!st) return hl::err(failed(st.error()));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (auto r = st->bind(1, key); !r) return hl::err(failed(r.error()));
  if (auto r = st->bind(2, now); !r) return hl::err(failed(r.error()));
  if (auto r = st->run(); !r) return hl::err(failed(r.error()));
  return {};
}

// Merges in one write transaction on the target, so a failure leaves none of the merged rows
// behind. Zero counts are returned both when the marker is already there and when the source is
// left alone; only a completed merge writes the marker.
hl::Result<RecoveryCounts, std::string> recover_into(const std::filesystem::path& target_path,
                                                     const std::filesystem::path& source_path,
                                                     const std::filesystem::path& safety_copy,
                                                     std::string_view identifier) {
  auto target = open_db(target_path, SQLITE_OPEN_READWRITE, kRecoveryBusyTimeoutMs);
  if (!target) return hl::err(std::move(target.error()));
  std::string marker = fmt::format("windows_recovery:{}", identifier);
  // An early exit without the write lock. It is repeated inside the transaction below, where the
  // answer can no longer change.
  auto done = is_marked_done(*target, marker);
  if (!done) return hl::err(std::move(done.error()));
  if (*done) return RecoveryCounts{};

  // The source is copied and inspected before anything else: one that cannot be merged is
  // left alone without a safety copy of the target, since nothing is going to change.
  auto scratch = open_db("", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeoutMs);
  if (!scratch) return hl::err(std::move(scratch.error()));
  {
    // Opened read-only and closed once copied: the schema migration below changes the scratch copy
    // and leaves the source as it was.
    auto source = open_db(source_path, SQLITE_OPEN_READONLY, kRecoveryBusyTimeoutMs);
    if (!source) return hl::err(std::move(source.error()));
    if (auto r = copy_database(*source, *scratch); !r) return hl::err(std::move(r.error()));
  }
  // A source that cannot be migrated yields zero counts and no marker, so a later call tries it
  // again.
  auto source_store = migrate_schema(*scratch, true);
  if (!source_store) {
    log::warn(kTarget, "History recovery source {} is uninspectable ({}); leaving it untouched for manual recovery",
              source_path.string(), source_store.error().debug_string());
    return RecoveryCounts{};
  }
  if (auto r = scratch->execute_batch("BEGIN DEFERRED"); !r) return hl::err(failed(r.error()));
  RollbackGuard end_scratch_read{*scratch};
  auto inspection = inspect_events(*scratch, *source_store, source_path);
  if (!inspection) return hl::err(std::move(inspection.error()));
  if (*inspection) return RecoveryCounts{};

  // Taken before the target's migration, so the safety copy keeps the schema and content the
  // target had before this call changed them.
  if (auto r = backup_database(*target, safety_copy); !r) return hl::err(std::move(r.error()));

  if (auto r = migrate_schema(*target, true); !r) return hl::err(failed(r.error()));
  // IMMEDIATE takes the write lock at once, so no other process can write between the marker
  // check, the reading of existing events and the inserts.
  if (auto r = target->execute_batch("BEGIN IMMEDIATE"); !r) return hl::err(failed(r.error()));
  RollbackGuard undo{*target};
  done = is_marked_done(*target, marker);
  if (!done) return hl::err(std::move(done.error()));
  if (*done) return RecoveryCounts{};  // another process finished the same merge meanwhile
  // Built again under the write lock, so that its bucket list matches what the merge sees; a
  // bucket may have been added since the migration above.
  auto store = migrate_schema(*target, false);
  if (!store) return hl::err(failed(store.error()));

  RecoveryCounts counts;
  for (const auto& [id, source_bucket] : source_store->buckets()) {
    // Buckets are matched by id. One that the target already has keeps its own properties and only
    // receives events.
    if (!store->find_bucket(id)) {
      models::Bucket fresh = source_bucket;
      // The row number belongs to the source database and could be another bucket's in the target.
      fresh.bid.reset();
      fresh.events.reset();
      fresh.metadata = {};
      if (auto r = store->create_bucket(*target, std::move(fresh)); !r) return hl::err(failed(r.error()));
      ++counts.buckets_created;
    }
    // Starts empty for each bucket, so the same event in two buckets is not a duplicate. It also
    // takes in the incoming keys: with A in the target and A, B, B in the source, one B is
    // inserted and two events are counted as skipped.
    std::unordered_set<EventDedupKey, EventDedupKeyHash> seen;
    {
      auto existing = store->get_events(*target, id, std::nullopt, std::nullopt, std::nullopt, EventReadMode::Unclipped);
      if (!existing) return hl::err(failed(existing.error()));
      for (const models::Event& e : *existing) {
        auto key = event_dedup_key(e);
        if (!key) return hl::err(std::move(key.error()));
        seen.insert(std::move(*key));
      }
    }
    auto incoming = source_store->get_events(*scratch, id, std::nullopt, std::nullopt, std::nullopt,
                                             EventReadMode::Strict);
    if (!incoming) {
      if (incoming.error().kind() == DatastoreError::Kind::CorruptEvent) {
        warn_unreadable(source_path, incoming.error());
        // Buckets and events already merged in this transaction are undone by the guard, which is
        // why zero counts are correct here.
        return RecoveryCounts{};
      }
      return hl::err(failed(incoming.error()));
    }
    std::vector<models::Event> kept;
    for (models::Event& e : *incoming) {
      auto key = event_dedup_key(e);
      if (!key) return hl::err(std::move(key.error()));
      if (!seen.insert(std::move(*key)).second) {
        ++counts.duplicates_skipped;
        continue;
      }
      // A source row id may already belong to a different event in the target.
      e.id.reset();
      kept.push_back(std::move(e));
    }
    // Counted before the move, which leaves `kept` without a dependable size.
    size_t n = kept.size();
    if (auto r = store->insert_events(*target, id, std::move(kept)); !r) return hl::err(failed(r.error()));
    counts.events_inserted += n;
  }
  // Written in the same transaction as the events: they are committed together or not at all, so
  // an interrupted merge leaves no marker and can be run again from the start.
  if (auto r = mark_done(*target, marker); !r) return hl::err(std::move(r.error()));
  auto committed = target->execute_batch("COMMIT");
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open. It is rolled back before the commit's own error is returned.
  if (target->in_transaction()) (void)target->execute_batch("ROLLBACK");
  if (!committed) return hl::err(failed(committed.error()));
  return counts;
}

}  // namespace recovery
}  // namespace hl::datastore
