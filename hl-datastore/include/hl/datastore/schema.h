// Opening and recognising event database files outside the worker.
#pragma once

#include <filesystem>
#include <string>

#include "hl/datastore/sqlite.h"
#include "hl/models/result.h"

namespace hl::datastore {

// The schema version this program writes.
inline constexpr int kCurrentSchemaVersion = 6;

// The version (0 to 6) that the tables, columns and indexes of a file show; for a file whose
// user_version is 0. 0 when the datastore's tables are absent. Probes that fail count as absent.
int infer_schema_version(sqlite::Connection& conn);

// "file:" URI that opens `path` read-only and immutable: "%", "?" and "#" escaped, and on
// Windows backslashes turned into slashes and drive or network paths given the "file:///"
// or "file://" form.
std::string read_only_uri(const std::filesystem::path& path);

// A read-only connection through read_only_uri; the file is never created or written.
// Busy time-out 5 s.
hl::Result<sqlite::Connection, sqlite::Error> open_read_only_immutable(const std::filesystem::path& path);

}  // namespace hl::datastore
