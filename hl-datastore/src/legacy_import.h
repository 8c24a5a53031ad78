// Import of the older server's database into a datastore, run by the worker when it opens.
#pragma once

#include <filesystem>
#include <optional>

#include "hl/datastore/sqlite.h"
#include "hl/models/result.h"
#include "sql_store.h"

namespace hl::datastore {

// The import failed; the reason has been logged. Its debug form is "()".
struct LegacyImportFailed {};

// Runs on the worker thread inside the "BEGIN IMMEDIATE" transaction that the worker opened
// for it; neither commits nor rolls back. `path` absent means the older server's default
// location. `force` imports although the database was not freshly created.
hl::Result<void, LegacyImportFailed> legacy_import_on_open(SqlStore& store, sqlite::Connection& conn,
                                                           const std::optional<std::filesystem::path>& path,
                                                           bool force);

}  // namespace hl::datastore
