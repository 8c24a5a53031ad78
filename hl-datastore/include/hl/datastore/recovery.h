// Getting a history back from database files that are not (yet) the datastore's own: a file
// check, a verified copy, and a one-time merge of another database into the datastore's file.
//
// All three run on the caller's thread on connections of their own, before a worker opens
// the file. A source file is only ever opened read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "hl/datastore/sqlite.h"
#include "hl/models/result.h"

namespace hl::datastore {

struct RecoveryCounts {
  uint64_t buckets_created = 0;     // buckets the target lacked, created from the source
  uint64_t events_inserted = 0;     // events written to the target
  uint64_t duplicates_skipped = 0;  // source events already in the target bucket or earlier in the source bucket
  friend bool operator==(const RecoveryCounts&, const RecoveryCounts&) = default;
};

// True: an SQLite database whose "PRAGMA quick_check" says "ok". False: the file cannot be
// opened or read, is shorter than 16 bytes or lacks the SQLite header (missing, locked,
// truncated, foreign and encrypted files). Error: an SQLite file that cannot be opened as a
// database, or whose check fails or reports a problem.
hl::Result<bool, std::string> quick_check_file(const std::filesystem::path& path);

namespace recovery {

// Copies the "main" database of `source` (read-only is enough) into `destination`, which
// must not exist yet, with the online backup (128 pages a step, 10 ms pauses, retrying while
// the source is busy), checks the copy and flushes it to disk. A destination left behind by a
// failure is not removed.
hl::Result<void, std::string> backup_database(sqlite::Connection& source, const std::filesystem::path& destination);

// Merges the buckets and events of `source` into the existing database `target` once per
// `identifier` (a "windows_recovery:<identifier>" row marks it done), skipping events whose
// timestamp, duration and data the target bucket already holds. Before the merge a verified
// copy of the target is written to `safety_copy` (which must not exist yet). Everything is
// committed in one transaction, or nothing. A source that cannot be inspected or whose
// events cannot be read is logged and left for manual recovery: zero counts, no marker and
// no safety copy, so the next start tries again without piling up copies.
hl::Result<RecoveryCounts, std::string> recover_into(const std::filesystem::path& target,
                                                     const std::filesystem::path& source,
                                                     const std::filesystem::path& safety_copy,
                                                     std::string_view identifier);

}  // namespace recovery
}  // namespace hl::datastore
