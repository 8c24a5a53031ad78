// Bucket maintenance requests: rename, host-name migration and the test-bucket merge.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace hl::datastore
