// Bucket maintenance requests: rename, host-name migration and the test-bucket merge.
#include "maintenance.h"

#include <fmt/format.h>

#include <algorithm>

#include "hl/models/log.h"

namespace hl::datastore {
namespace {

// Changes bucket rows and the bucket that events belong to, then brings SqlStore's bucket cache in
// line with the tables. A rename request patches the single cached entry, while the host-name
// migration and the test-bucket merge reload the whole cache. The merge renames a test bucket when
// its target name is free; otherwise it compares the event spans of both buckets, moves the test
// events that overlap nothing and deletes the test bucket once it is empty. The helpers touch only
// the tables, and an error leaves earlier statements for the caller's transaction to undo.
constexpr std::string_view kTarget = "hl_datastore::datastore";
constexpr std::string_view kTestPrefix = "hl-watcher-android-test";
constexpr std::string_view kTargetPrefix = "hl-watcher-android";
// A full batch binds 501 parameters, the target plus 500 ids, which stays below SQLite's older
// default limit of 999.
constexpr size_t kMoveBatch = 500;

// Renames the row only; the caller keeps the cache in step.
hl::Result<void, DatastoreError> rename_row(sqlite::Connection& conn, const std::string& old_id,
                                            const std::string& new_id) {
  auto fail = [&](const sqlite::Error& e) {
    return hl::err(DatastoreError::internal(
        fmt::format("Failed to rename bucket '{}' to '{}': {}", old_id, new_id, e.text())));
  };
  // Matching no row is not an error here; rename_bucket checks changes() afterwards.
  auto st = conn.prepare_cached("UPDATE buckets SET name = ?1 WHERE name = ?2");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, new_id); !r) return fail(r.error());
  if (auto r = st->bind(2, old_id); !r) return fail(r.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return {};
}

// Both buckets must have their bid set, since it is the value that events.bucketrow is compared
// with.
hl::Result<std::vector<MergeRow>, DatastoreError> read_merge_rows(sqlite::Connection& conn, const Bucket& source,
                                                                  const Bucket& target) {
  auto fail = [&](const sqlite::Error& e) {
    return hl::err(
        DatastoreError::internal(fmt::format("Failed to find mergeable events in '{}': {}", source.id, e.text())));
  };
  // mark_overlapping_events depends on this order, and the rows of both buckets have to come as
  // one sorted sequence.
  auto st = conn.prepare_cached(
      "SELECT id, starttime, endtime, bucketrow FROM events WHERE bucketrow IN (?1, ?2) "
      "ORDER BY starttime ASC, id ASC");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, *source.bid); !r) return fail(r.error());
  if (auto r = st->bind(2, *target.bid); !r) return fail(r.error());
  std::vector<MergeRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    rows.push_back(MergeRow{st->column_int64(0), st->column_int64(1), st->column_int64(2),
                            st->column_int64(3) == *source.bid});
  }
  return rows;
}

hl::Result<void, DatastoreError> move_events(sqlite::Connection& conn, const std::vector<int64_t>& ids,
                                             const Bucket& source, const Bucket& target) {
  auto fail = [&](const sqlite::Error& e) {
    return hl::err(DatastoreError::internal(
        fmt::format("Failed to merge bucket '{}' into '{}': {}", source.id, target.id, e.text())));
  };
  // 1200 ids run as batches of 500, 500 and 200. An empty list runs no statement.
  for (size_t begin = 0; begin < ids.size(); begin += kMoveBatch) {
    size_t k = std::min(kMoveBatch, ids.size() - begin);
    std::string sql = "UPDATE events SET bucketrow = ?1 WHERE id IN (";
    // Parameter 1 is the target bucket, so ids start at ?2: three of them give "?2, ?3, ?4". The
    // bind loop below uses the same shift.
    for (size_t i = 0; i < k; ++i) sql += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 2);
    sql += ")";
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, *target.bid); !r) return fail(r.error());
    for (size_t i = 0; i < k; ++i)
      if (auto r = st->bind(static_cast<int>(i + 2), ids[begin + i]); !r) return fail(r.error());
    if (auto r = st->run(); !r) return fail(r.error());
  }
  return {};
}

// Moves the test bucket's events that overlap nothing into the target; deletes the test bucket
// when it is empty afterwards. True when it was deleted.
hl::Result<bool, DatastoreError> merge_into(sqlite::Connection& conn, const Bucket& source, const Bucket& target) {
  auto rows = read_merge_rows(conn, source, target);
  if (!rows) return hl::err(std::move(rows.error()));
  // The flags run parallel to rows. Target rows take part in the comparison but are never moved,
  // and two test events that overlap each other both stay behind.
  std::vector<bool> overlapping = mark_overlapping_events(*rows);
  std::vector<int64_t> movable;
  for (size_t i = 0; i < rows->size(); ++i)
    if ((*rows)[i].from_test_bucket && !overlapping[i]) movable.push_back((*rows)[i].id);
  if (auto r = move_events(conn, movable, source, target); !r) return hl::err(std::move(r.error()));

  auto count_fail = [&](const sqlite::Error& e) {
    return hl::err(
        DatastoreError::internal(fmt::format("Failed to count leftover events in '{}': {}", source.id, e.text())));
  };
  // Counted after the move, so it sees exactly the events that were held back.
  auto count = conn.prepare_cached("SELECT COUNT(*) FROM events WHERE bucketrow = ?1");
  if (!count) return count_fail(count.error());
  if (auto r = count->bind(1, *source.bid); !r) return count_fail(r.error());
  auto row = count->step();
  if (!row) return count_fail(row.error());
  int64_t leftover = *row ? count->column_int64(0) : 0;
  if (leftover > 0) {
    log::warn(kTarget, "Partially merged '{}' into '{}'; {} overlapping event(s) remain in the legacy bucket",
              source.id, target.id, leftover);
    return false;
  }

  auto delete_fail = [&](const sqlite::Error& e) {
    return hl::err(DatastoreError::internal(fmt::format("Failed to remove merged bucket '{}': {}", source.id, e.text())));
  };
  // Reached only with no events left, so no event row loses the bucket it refers to.
  auto del = conn.prepare_cached("DELETE FROM buckets WHERE id = ?1");
  if (!del) return delete_fail(del.error());
  if (auto r = del->bind(1, *source.bid); !r) return delete_fail(r.error());
  if (auto r = del->run(); !r) return delete_fail(r.error());
  log::info(kTarget, "Merged legacy bucket '{}' into '{}'", source.id, target.id);
  return true;
}

}  // namespace

std::vector<bool> mark_overlapping_events(const std::vector<MergeRow>& rows) {
  // k is the counter's value when the row was pushed; comparing it with the current value tells
  // whether a row of positive length has started since.
  struct Entry {
    int64_t endtime;
    size_t position;
    uint64_t k;
  };
  // Min-heap on (endtime, position).
  auto later = [](const Entry& a, const Entry& b) {
    return a.endtime != b.endtime ? a.endtime > b.endtime : a.position > b.position;
  };
  // For the spans 0-10, 5-15 and 20-30, the second row raises k to 1 and is flagged. The third
  // removes the first, whose k of 0 is lower, and flags it, then removes the second. The result is
  // true, true, false.
  std::vector<bool> flagged(rows.size(), false);
  std::vector<Entry> heap;
  // Every row pushed while k was lower than it is now was active when a row of positive
  // length started inside it; flagging on removal spares walking the active rows.
  uint64_t k = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const MergeRow& r = rows[i];
    while (!heap.empty()) {
      const Entry& e = heap.front();
      // An end equal to the new start is no overlap. Rows come in order of start, so nothing later
      // can reach a row removed here and its flag is final.
      if (e.endtime <= r.starttime) {
        if (e.k < k) flagged[e.position] = true;
        std::pop_heap(heap.begin(), heap.end(), later);
        heap.pop_back();
        continue;
      }
      // What is left in the heap started at or before this row and ends after its start, so all of
      // it overlaps. Raising k once records that for every active row.
      if (r.endtime > r.starttime) {
        ++k;
        flagged[i] = true;
      } else {
        // An instant does not overlap a row that starts at the same moment, so the active rows
        // must be tested one by one and k stays as it is.
        bool any = false;
        for (const Entry& active : heap) {
          if (rows[active.position].starttime < r.starttime) {
            flagged[active.position] = true;
            any = true;
          }
        }
        if (any) flagged[i] = true;
      }
      // The front has the earliest end, so once it is still active no ended row remains in the
      // heap.
      break;
    }
    // Stored with k as already raised, so a row does not count its own start as an overlap.
    heap.push_back(Entry{r.endtime, i, k});
    std::push_heap(heap.begin(), heap.end(), later);
  }
  // Rows still active after the last start were never removed and need the same test here.
  for (const Entry& e : heap)
    if (e.k < k) flagged[e.position] = true;
  return flagged;
}

hl::Result<void, DatastoreError> rename_bucket(SqlStore& store, sqlite::Connection& conn, const std::string& old_id,
                                               const std::string& new_id) {
  // Both checks use the cache and come before any SQL. Renaming a bucket to its own name is
  // refused as already existing.
  if (!store.find_bucket(old_id)) return hl::err(DatastoreError::no_such_bucket(old_id));
  if (store.find_bucket(new_id)) return hl::err(DatastoreError::bucket_already_exists(new_id));
  if (auto r = rename_row(conn, old_id, new_id); !r) return r;
  // The cache knew the name but the table had no such row; returning here leaves the cache
  // unchanged.
  if (conn.changes() == 0) return hl::err(DatastoreError::no_such_bucket(old_id));
  log::info(kTarget, "Renamed bucket '{}' to '{}'", old_id, new_id);
  BucketCache& cache = store.mutable_buckets();
  // Extracting the node lets the key change without copying the bucket. The name is held twice, as
  // the map key and as the bucket's id, and both must change together.
  auto node = cache.extract(old_id);
  node.key() = new_id;
  node.mapped().id = new_id;
  cache.insert(std::move(node));
  return {};
}

hl::Result<int64_t, DatastoreError> migrate_hostname(SqlStore& store, sqlite::Connection& conn,
                                                     const std::string& hostname) {
  log::info(kTarget, "Migrating hostname from 'unknown'/'Unknown' to '{}'", hostname);
  auto fail = [](const sqlite::Error& e) {
    return hl::err(DatastoreError::internal(fmt::format("Failed to migrate hostname: {}", e.text())));
  };
  auto st = conn.prepare_cached("UPDATE buckets SET hostname = ?1 WHERE hostname = 'unknown' OR hostname = 'Unknown'");
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, hostname); !r) return fail(r.error());
  if (auto r = st->run(); !r) return fail(r.error());
  // Must be read before another statement changes rows on this connection.
  int64_t changed = conn.changes();
  if (changed == 0) {
    log::info(kTarget, "No buckets with hostname 'unknown'/'Unknown' found; nothing to migrate");
    return changed;
  }
  log::info(kTarget, "Migrated hostname for {} bucket(s)", changed);
  // The UPDATE gives only a count, not which buckets it changed, so the whole cache is read again.
  if (auto r = store.get_stored_buckets(conn); !r) return hl::err(std::move(r.error()));
  return changed;
}

hl::Result<int64_t, DatastoreError> merge_android_test_buckets(SqlStore& store, sqlite::Connection& conn) {
  log::info(kTarget, "Migrating '{}' bucket names to '{}'", kTestPrefix, kTargetPrefix);
  std::vector<std::string> test_ids;
  for (const auto& [id, bucket] : store.buckets())
    if (std::string_view(id).starts_with(kTestPrefix)) test_ids.push_back(id);

  bool processed = false;
  int64_t count = 0;
  for (const std::string& old_id : test_ids) {
    // Only the prefix is replaced: "hl-watcher-android-test_phone" becomes
    // "hl-watcher-android_phone".
    std::string new_id = std::string(kTargetPrefix) + old_id.substr(kTestPrefix.size());
    // The loop changes only the tables, so pointers into the cache stay valid until the reload
    // after it. They must not be used beyond that.
    const Bucket* target = store.find_bucket(new_id);
    if (target == nullptr) {
      if (auto r = rename_row(conn, old_id, new_id); !r) return hl::err(std::move(r.error()));
      log::info(kTarget, "Renamed legacy bucket '{}' to '{}'", old_id, new_id);
      ++count;
    } else {
      auto merged = merge_into(conn, *store.find_bucket(old_id), *target);
      if (!merged) return hl::err(std::move(merged.error()));
      // A partial merge is not counted, yet processed is still set for it.
      if (*merged) ++count;
    }
    processed = true;
  }
  // One reload covers all renames and deletions; with no test buckets the cache is left alone.
  if (processed) {
    if (auto r = store.get_stored_buckets(conn); !r) return hl::err(std::move(r.error()));
  }
  return count;
}

}  // namespace hl::datastore
