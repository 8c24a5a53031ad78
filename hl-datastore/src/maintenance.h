// Bucket maintenance requests: rename, host-name migration and the test-bucket merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hl/datastore/error.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/result.h"
#include "sql_store.h"

namespace hl::datastore {

// Each runs on the worker thread inside its open transaction and keeps `store`'s bucket cache
// in step with what it changes. The worker trims its last-heartbeat cache before the call.
hl::Result<void, DatastoreError> rename_bucket(SqlStore& store, sqlite::Connection& conn,
                                               const std::string& old_id, const std::string& new_id);
// The number of buckets changed.
hl::Result<int64_t, DatastoreError> migrate_hostname(SqlStore& store, sqlite::Connection& conn,
                                                     const std::string& hostname);
// The number of test buckets renamed or fully merged.
hl::Result<int64_t, DatastoreError> merge_android_test_buckets(SqlStore& store, sqlite::Connection& conn);

// One events row as the test-bucket merge reads it: no data, only where it lies.
struct MergeRow {
  int64_t id = 0;
  int64_t starttime = 0;  // nanoseconds
  int64_t endtime = 0;
  bool from_test_bucket = false;
};

// One flag per row: the row overlaps at least one other row. `rows` must be ordered by
// starttime, then id. Spans exclude their end; a row of zero or negative length is the
// instant at its start and overlaps only a row of positive length that starts before that
// instant and ends after it. O(n log n) except for rows of zero length inside active rows.
std::vector<bool> mark_overlapping_events(const std::vector<MergeRow>& rows);

}  // namespace hl::datastore
