// The six steps that bring an event database from any older schema version to version 6.
#pragma once

#include "hl/datastore/sqlite.h"
#include "sql_store.h"

namespace hl::datastore {

// Runs migration step `step` (1 to 6) on a connection without an open transaction. Steps 1
// to 4 then write their number to user_version; 5 and 6 do it inside their own exclusive
// transaction. A failure is InternalError "<what failed>: <SQLite error>".
DsResult<void> run_migration_step(sqlite::Connection& conn, int step);

// PRAGMA user_version.
hl::Result<int32_t, sqlite::Error> read_user_version(sqlite::Connection& conn);

}  // namespace hl::datastore
