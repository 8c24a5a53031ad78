// Legacy copy cleaning: this device's staging databases lose the synced copies that older
// versions pushed out again. Peers' files are never opened for writing.
#include "hl/sync/legacy_clean.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <ctime>

#include "fs_text.h"
#include "hl/datastore/sqlite.h"
#include "hl/sync/sync.h"
#include "hl/sync/util.h"

namespace hl::sync {
namespace {

namespace sq = datastore::sqlite;

// Removes synced buckets from this device's own staging databases and shrinks the files. The entry
// function asks the server for the device id, classifies the sync folder, and inspects each own
// database read-only to build a list of candidates. It prints that list and, unless it is a dry
// run, prunes the candidates one by one. A mark in the database's key_value table records that a
// VACUUM is still owed, so a run that stopped between delete and VACUUM is picked up by the next
// one. Databases that cannot be inspected are skipped and make the final result an error.
uint64_t length_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : uint64_t(n);
}

std::string db_error(const fs::path& p, const sq::Error& e) { return fmt::format("{}: {}", display_path(p), e.text()); }

// The busy timeout lets a read wait up to five seconds for another connection's lock instead of
// failing at once. With NOMUTEX, SQLite does no locking of its own around the connection, so two
// threads must not use it at the same time.
hl::Result<sq::Connection, sq::Error> open_read_only(const fs::path& p) {
  auto c = sq::Connection::open(p.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!c) return c;
  if (auto b = c->set_busy_timeout(5000); !b) return hl::unexpected(b.error());
  return c;
}

// Takes the first column of the first row, and gives 0 when the statement yields no row.
hl::Result<int64_t, sq::Error> pragma_int(sq::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st) return hl::unexpected(st.error());
  auto row = st->step();
  if (!row) return hl::unexpected(row.error());
  return *row ? st->column_int64(0) : 0;
}

// What the inspection learned about one own staging database, kept so that listing and pruning
// work from the same data.
struct Candidate {
  fs::path path;
  // Bucket ids with their event counts, synced buckets only. Empty when all that is left to do is
  // the VACUUM.
  std::vector<std::pair<std::string, int64_t>> buckets;
  uint64_t file_size = 0;
  // Free pages times page size in bytes, used only for the message about an unfinished earlier
  // run.
  uint64_t reclaimable = 0;
  bool vacuum_pending = false;
};

}  // namespace

hl::Result<void, std::string> check_db_path(const fs::path& sync_dir, const fs::path& db) {
  auto a = sync_dir.begin(), b = db.begin();
  for (; a != sync_dir.end(); ++a, ++b) {
    if (a->empty() && std::next(a) == sync_dir.end()) break;  // a trailing separator
    if (b == db.end() || a->native() != b->native())
      return hl::err(fmt::format("{} is outside the sync dir {}", display_path(db), display_path(sync_dir)));
  }
  fs::path rest;
  for (; b != db.end(); ++b) rest /= *b;
  std::error_code ec;
  fs::path canon_dir = fs::canonical(sync_dir, ec);
  if (ec) return hl::err(fmt::format("{}: {}", display_path(sync_dir), detail::os_error(ec)));
  fs::path expected = canon_dir / rest;
  fs::path canon = fs::canonical(db, ec);
  if (ec) return hl::err(fmt::format("{}: {}", display_path(db), detail::os_error(ec)));
  if (expected.compare(canon) != 0)
    return hl::err(fmt::format("{} resolves to {} through a symlink; refusing to modify it", display_path(db),
                               display_path(canon)));
  return {};
}

// Only the presence of the row counts; its value is not read.
hl::Result<bool, std::string> is_vacuum_pending(const fs::path& db) {
  auto c = open_read_only(db);
  if (!c) return hl::err(db_error(db, c.error()));
  auto st = c->prepare("SELECT 1 FROM key_value WHERE key = ?1");
  auto fail = [&](const sq::Error& e) -> hl::Result<bool, std::string> {
    // A database without the key_value table has never been marked, so this is an answer and not
    // an error. The test relies on SQLite's message text.
    if (e.text().find("no such table") != std::string::npos) return false;
    return hl::err(db_error(db, e));
  };
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, kVacuumPendingKey); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row;
}

// Deletes the named buckets with their events in one transaction, then runs VACUUM outside it. An
// id that is not a synced bucket is refused before the file is opened. Ids that are not in the
// database are passed over, and an empty list is valid: it only finishes a VACUUM left from
// before. An error after the commit does not bring the buckets back.
hl::Result<PruneOutcome, std::string> prune_staging_db(const fs::path& sync_dir, const fs::path& db,
                                                       const std::vector<std::string>& bucket_ids) {
  for (const auto& id : bucket_ids)
    if (!is_synced_bucket(id)) return hl::err(fmt::format("refusing to prune first-hand bucket '{}'", id));
  if (auto ok = check_db_path(sync_dir, db); !ok) return hl::err(ok.error());
  PruneOutcome out;
  out.size_before = length_or_zero(db);
  {
    auto c = sq::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!c) return hl::err(db_error(db, c.error()));
    if (auto r = c->set_busy_timeout(30000); !r) return hl::err(db_error(db, r.error()));
    if (auto r = c->execute_batch("BEGIN DEFERRED"); !r) return hl::err(db_error(db, r.error()));
    auto in_tx = [&]() -> hl::Result<void, sq::Error> {
      for (const auto& id : bucket_ids) {
        auto find = c->prepare("SELECT id FROM buckets WHERE name = ?1");
        if (!find) return hl::unexpected(find.error());
        if (auto b = find->bind(1, id); !b) return b;
        auto row = find->step();
        if (!row) return hl::unexpected(row.error());
        if (!*row) continue;
        int64_t rowid = find->column_int64(0);
        // The row id has been copied out, so the lookup statement is released before the deletes
        // begin.
        find = {};
        auto del_events = c->prepare("DELETE FROM events WHERE bucketrow = ?1");
        if (!del_events) return hl::unexpected(del_events.error());
        if (auto b = del_events->bind(1, rowid); !b) return b;
        if (auto r = del_events->run(); !r) return r;
        out.events_deleted += uint64_t(c->changes());
        auto del_bucket = c->prepare("DELETE FROM buckets WHERE id = ?1");
        if (!del_bucket) return hl::unexpected(del_bucket.error());
        if (auto b = del_bucket->bind(1, rowid); !b) return b;
        if (auto r = del_bucket->run(); !r) return r;
        ++out.buckets_deleted;
      }
      // The mark is written in the same transaction as the deletes, so either both are kept or
      // neither is. If VACUUM then fails or the process ends, the mark tells the next run that the
      // file still has to shrink. REPLACE covers a mark left from an earlier run.
      if (out.buckets_deleted > 0) {
        auto mark =
            c->prepare("INSERT OR REPLACE INTO key_value(key, value, last_modified) VALUES (?1, '1', ?2)");
        if (!mark) return hl::unexpected(mark.error());
        if (auto b = mark->bind_all(kVacuumPendingKey, int64_t(std::time(nullptr))); !b) return b;
        if (auto r = mark->run(); !r) return r;
      }
      return c->execute_batch("COMMIT");
    }();
    if (!in_tx) {
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail, so
      // its state is asked first.
      if (c->in_transaction()) (void)c->execute_batch("ROLLBACK");
      return hl::err(db_error(db, in_tx.error()));
    }
    bool vacuum = out.buckets_deleted > 0;
    // With nothing deleted in this run, VACUUM is worth its cost only if an earlier run left the
    // mark.
    if (!vacuum) {
      auto pending = is_vacuum_pending(db);
      if (!pending) return hl::err(pending.error());
      vacuum = *pending;
    }
    if (vacuum) {
      // VACUUM cannot run inside a transaction, which is why it waits for the commit above.
      if (auto r = c->execute_batch("VACUUM"); !r)
        return hl::err(fmt::format("{}: VACUUM failed ({}); deleted buckets stay deleted but the file will not shrink "
                                   "until it runs \u2014 re-run --clean-legacy (stop hl-sync first if it is busy)",
                                   display_path(db), r.error().text()));
      // Cleared only after VACUUM has succeeded; clearing it earlier would lose the reminder if
      // VACUUM failed.
      auto clear = c->prepare("DELETE FROM key_value WHERE key = ?1");
      if (!clear) return hl::err(db_error(db, clear.error()));
      if (auto b = clear->bind(1, kVacuumPendingKey); !b) return hl::err(db_error(db, b.error()));
      if (auto r = clear->run(); !r) return hl::err(db_error(db, r.error()));
    }
  }  // the connection closes here
  // Measured after the close because, in WAL mode, the new content may sit in the log until the
  // last connection closes and writes it back to the main file.
  out.size_after = length_or_zero(db);
  return out;
}

// Inspects everything first and changes files only after the full list has been printed. One bad
// database does not stop the others, but a failed write to the output ends the run at once, even
// between two prunes.
hl::Result<void, std::string> clean_legacy(const client::blocking::HlClient& client, const fs::path& sync_dir,
                                           bool dry_run, std::ostream& out) {
  auto info = client.get_info();
  if (!info)
    return hl::err(
        fmt::format("--clean-legacy needs the local server to identify own staging dbs: {}", info.error().text()));
  auto write = [&](const std::string& line) -> bool {
    out << line << '\n';
    return bool(out);
  };
  const std::string io_fail = "failed to write to standard output";
  if (!write("") || !write("Legacy cleanup (#689)")) return hl::err(io_fail);
  auto entries = classify_sync_dir(sync_dir, info->device_id);
  if (!entries) return hl::err(detail::os_error(entries.error()));

  std::vector<std::string> skips;
  std::vector<Candidate> candidates;
  for (const auto& e : *entries) {
    if (e.kind != EntryKind::OwnStaging || !e.db_path) continue;
    const fs::path& p = *e.db_path;
    if (auto ok = check_db_path(sync_dir, p); !ok) {
      skips.push_back(ok.error());
      continue;
    }
    auto summary = summarize_peer_db(p);
    if (!summary) {
      skips.push_back(summary.error());
      continue;
    }
    auto pending = is_vacuum_pending(p);
    if (!pending) {
      skips.push_back(pending.error());
      continue;
    }
    uint64_t reclaimable = 0;
    {
      auto c = open_read_only(p);
      if (!c) {
        skips.push_back(db_error(p, c.error()));
        continue;
      }
      auto free_pages = pragma_int(*c, "PRAGMA freelist_count");
      if (!free_pages) {
        skips.push_back(db_error(p, free_pages.error()));
        continue;
      }
      auto page_size = pragma_int(*c, "PRAGMA page_size");
      if (!page_size) {
        skips.push_back(db_error(p, page_size.error()));
        continue;
      }
      uint64_t a = uint64_t(std::max<int64_t>(0, *free_pages)), b = uint64_t(std::max<int64_t>(0, *page_size));
      // A product too large for 64 bits is shown as the largest value instead of wrapping to a
      // small one.
      if (__builtin_mul_overflow(a, b, &reclaimable)) reclaimable = UINT64_MAX;
    }
    Candidate cand{p, {}, e.size.value_or(0), reclaimable, *pending};
    for (const auto& [id, n] : summary->buckets)
      if (is_synced_bucket(id)) cand.buckets.emplace_back(id, n);
    // A pending VACUUM alone is enough to be listed, since after an interrupted run no synced
    // buckets are left to find.
    if (!cand.buckets.empty() || cand.vacuum_pending) candidates.push_back(std::move(cand));
  }

  for (const auto& s : skips)
    if (!write("  ! skipped: " + s)) return hl::err(io_fail);
  if (candidates.empty()) {
    if (!write("  no other own staging db holds re-exported \u2026-synced-from-\u2026 buckets")) return hl::err(io_fail);
  } else {
    uint64_t nbuckets = 0;
    int64_t nevents = 0;
    for (const auto& c : candidates) {
      if (!write(fmt::format("  {} (own staging, {})", display_path(c.path), human_size(c.file_size))))
        return hl::err(io_fail);
      if (c.buckets.empty() &&
          !write(fmt::format("    no re-exported buckets left, but {} is reclaimable by VACUUM (an earlier run did not "
                             "finish)",
                             human_size(c.reclaimable))))
        return hl::err(io_fail);
      for (const auto& [id, n] : c.buckets) {
        if (!write(fmt::format("    {}  {} events", id, n))) return hl::err(io_fail);
        ++nbuckets;
        nevents += n;
      }
    }
    if (!write(fmt::format("  {} re-exported buckets, {} events in {} db(s).", nbuckets, nevents, candidates.size())))
      return hl::err(io_fail);
    if (dry_run) {
      if (!write("  dry run: nothing changed. Re-run without --dry-run to delete them. The deletion replicates to "
                 "every device sharing this folder; those devices already ignore these buckets on pull."))
        return hl::err(io_fail);
    } else {
      int failures = 0;
      for (const auto& c : candidates) {
        std::vector<std::string> ids;
        for (const auto& [id, n] : c.buckets) ids.push_back(id);
        auto r = prune_staging_db(sync_dir, c.path, ids);
        // A failed prune is printed and counted, and the loop goes on. The numbers come from the
        // outcome, so buckets that vanished since the inspection are not counted as pruned.
        bool ok = r ? write(fmt::format("  pruned {} buckets ({} events) from {}: {} \u2192 {}", r->buckets_deleted,
                                        r->events_deleted, display_path(c.path), human_size(r->size_before),
                                        human_size(r->size_after)))
                    : write("  ! " + r.error());
        if (!ok) return hl::err(io_fail);
        if (!r) ++failures;
      }
      if (failures > 0)
        return hl::err(fmt::format("{} staging db(s) could not be pruned, {} skipped", failures, skips.size()));
    }
  }
  // Skipped databases turn the result into an error in a dry run too, and also when no candidate
  // was found.
  if (!skips.empty()) return hl::err(fmt::format("cleanup incomplete: {} own staging db(s) skipped", skips.size()));
  return {};
}

}  // namespace hl::sync
