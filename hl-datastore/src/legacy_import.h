// Import of the older server's database into a datastore, run by the worker when it opens.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// Why an import stopped.
struct LegacyImportError {
  enum class Kind { SQLPrepareError, SQLMapError, Import };
  Kind kind;
  std::string text;
  // SQLMapError("Corrupt event in bucket 3: ...")
  std::string debug_string() const;
};

// Where the older server kept its database: <local app data>/hourloom/hourloom/hl-server/
// peewee-sqlite.v2.db (the product folder twice); nullopt when that folder is unknown.
std::optional<std::filesystem::path> legacy_db_path();

// The import itself: true when an older database was found and imported, false when there is
// none at the path. The older file is never opened: a private copy of it and of its "-wal" and
// "-journal" is read (SQLite replays them into the copy) and removed afterwards. Writes go
// through `store` inside the worker's transaction.
hl::Result<bool, LegacyImportError> legacy_import(SqlStore& store, sqlite::Connection& conn,
                                                  const std::optional<std::filesystem::path>& path);

}  // namespace hl::datastore
