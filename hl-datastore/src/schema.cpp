// Schema: the migration steps, the version inference of unmarked files, migrate_schema and
// the read-only immutable open.
#include <sqlite3.h>

#include <fmt/format.h>

#include <string>

#include "hl/datastore/schema.h"
#include "hl/models/log.h"
#include "migrations.h"
#include "sql_store.h"

namespace hl::datastore {

namespace {

// Brings the schema of a SQLite file to the version the store works with and opens files read-only
// through a URI. migrate_schema reads user_version, infers it from the tables when it is 0, runs
// the missing steps in ascending order and reads the version back. Each step records its own
// number last, so a run that stops partway resumes at the step that failed. The store is returned
// only after its bucket cache has been loaded from the finished schema.
constexpr std::string_view kLog = "hl_datastore::datastore";

DatastoreError fatal(std::string_view what, const sqlite::Error& e) {
  return DatastoreError::internal(fmt::format("{}: {}", what, e.text()));
}

DsResult<void> exec(sqlite::Connection& conn, std::string_view sql, std::string_view what) {
  if (auto r = conn.execute_batch(sql); !r) return hl::err(fatal(what, r.error()));
  return {};
}

DsResult<void> write_user_version(sqlite::Connection& conn, int version) {
  return exec(conn, fmt::format("PRAGMA user_version = {}", version), "Failed to update database version!");
}

// True only when the query yields a row. A failed prepare, bind or step also gives false, so
// callers cannot tell "absent" from "could not look".
bool probe(sqlite::Connection& conn, std::string_view sql, std::string_view a, std::string_view b = {}) {
  auto st = conn.prepare(sql);
  if (!st) return false;
  if (!st->bind(1, a)) return false;
  if (!b.empty() && !st->bind(2, b)) return false;
  auto row = st->step();
  return row && *row;
}

bool has_object(sqlite::Connection& conn, std::string_view type, std::string_view name) {
  return probe(conn, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", type, name);
}

bool has_bucket_column(sqlite::Connection& conn, std::string_view column) {
  return probe(conn, "SELECT 1 FROM pragma_table_info('buckets') WHERE name = ?1", column);
}

}  // namespace

// SQLite reports 0 for a file whose version was never set, so 0 is a normal result here and not an
// error.
hl::Result<int32_t, sqlite::Error> read_user_version(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return hl::err(std::move(st.error()));
  auto row = st->step();
  if (!row) return hl::err(std::move(row.error()));
  if (!*row) return hl::err(sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "user_version returned no row"});
  return static_cast<int32_t>(st->column_int64(0));
}

// Raises the schema from step - 1 to step. Steps 5 and 6 begin their own transaction, and SQLite
// refuses a BEGIN inside another one, so the caller must have none open.
DsResult<void> run_migration_step(sqlite::Connection& conn, int step) {
  switch (step) {
    case 1: {
      // IF NOT EXISTS in this step lets it run again over tables and indexes left by a run that
      // stopped before the version was written.
      if (auto r = exec(conn,
                        "CREATE TABLE IF NOT EXISTS buckets ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "name TEXT UNIQUE NOT NULL, "
                        "type TEXT NOT NULL, "
                        "client TEXT NOT NULL, "
                        "hostname TEXT NOT NULL, "
                        "created TEXT NOT NULL)",
                        "Failed to create buckets table");
          !r)
        return r;
      if (auto r = exec(conn, "CREATE INDEX IF NOT EXISTS bucket_id_index ON buckets(id)",
                        "Failed to create buckets index");
          !r)
        return r;
      if (auto r = exec(conn,
                        "CREATE TABLE IF NOT EXISTS events ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "bucketrow INTEGER NOT NULL, "
                        "starttime INTEGER NOT NULL, "
                        "endtime INTEGER NOT NULL, "
                        "data TEXT NOT NULL, "
                        "FOREIGN KEY (bucketrow) REFERENCES buckets(id))",
                        "Failed to create events table");
          !r)
        return r;
      if (auto r = exec(conn, "CREATE INDEX IF NOT EXISTS events_bucketrow_index ON events(bucketrow)",
                        "Failed to create events_bucketrow index");
          !r)
        return r;
      if (auto r = exec(conn, "CREATE INDEX IF NOT EXISTS events_starttime_index ON events(starttime)",
                        "Failed to create events_starttime index");
          !r)
        return r;
      if (auto r = exec(conn, "CREATE INDEX IF NOT EXISTS events_endtime_index ON events(endtime)",
                        "Failed to create events_endtime index");
          !r)
        return r;
      return write_user_version(conn, 1);
    }
    case 2: {
      log::info(kLog, "Upgrading database to v2, adding data field to buckets");
      // ADD COLUMN has no IF NOT EXISTS form: a second run fails on the duplicate column. That is
      // why infer_schema_version has to tell version 1 from version 2.
      if (auto r = exec(conn, "ALTER TABLE buckets ADD COLUMN data TEXT DEFAULT '{}';",
                        "Failed to upgrade database when adding data field to buckets");
          !r)
        return r;
      return write_user_version(conn, 2);
    }
    case 3: {
      log::info(kLog, "Upgrading database to v3, replacing the broken data field for buckets");
      // The old column is renamed first to free the name `data`. Its values stay in
      // data_deprecated, and each existing bucket starts with '{}' in the new column.
      if (auto r = conn.execute_batch("ALTER TABLE buckets RENAME COLUMN data TO data_deprecated;"); !r)
        return hl::err(DatastoreError::internal(fmt::format("Unexpected error: {}", r.error().debug_string())));
      // SQLite accepts a NOT NULL column on an existing table only with a default that is not
      // NULL.
      if (auto r = exec(conn, "ALTER TABLE buckets ADD COLUMN data TEXT NOT NULL DEFAULT '{}';",
                        "Failed to upgrade database when adding new data field to buckets");
          !r)
        return r;
      return write_user_version(conn, 3);
    }
    case 4: {
      log::info(kLog, "Upgrading database to v4, adding table for key-value storage");
      if (auto r = exec(conn,
                        "CREATE TABLE IF NOT EXISTS key_value ("
                        "key TEXT PRIMARY KEY, "
                        "value TEXT, "
                        "last_modified NUMBER NOT NULL)",
                        "Failed to upgrade db and add key-value storage table");
          !r)
        return r;
      return write_user_version(conn, 4);
    }
    case 5: {
      log::info(kLog, "Upgrading database to v5, replacing single-column events indexes with a composite index");
      // user_version is part of the transaction, so the index change and the new number are
      // committed together. The new index starts with bucketrow, which reads match by equality,
      // and goes on with starttime DESC, endtime, the order in which event reads return their
      // rows.
      return exec(conn,
                  "BEGIN EXCLUSIVE TRANSACTION;"
                  "DROP INDEX IF EXISTS events_bucketrow_index;"
                  "DROP INDEX IF EXISTS events_starttime_index;"
                  "DROP INDEX IF EXISTS events_endtime_index;"
                  "CREATE INDEX IF NOT EXISTS events_bucketrow_starttime_endtime_index "
                  "ON events(bucketrow, starttime DESC, endtime);"
                  "PRAGMA user_version = 5;"
                  "COMMIT;",
                  "Failed to run v5 migration transaction");
    }
    case 6:
      // With endtime right after bucketrow, a read can seek to the first event that ends inside
      // its range instead of walking back from the newest start.
      return exec(conn,
                  "BEGIN EXCLUSIVE TRANSACTION;"
                  "CREATE INDEX IF NOT EXISTS events_bucketrow_endtime_starttime_index "
                  "ON events(bucketrow, endtime, starttime DESC);"
                  "PRAGMA user_version = 6;"
                  "COMMIT;",
                  "Failed to run v6 migration transaction");
    default:
      // Raising kCurrentSchemaVersion without adding a case makes migration fail here instead of
      // passing over the step.
      return hl::err(DatastoreError::internal(fmt::format("No migration step {}", step)));
  }
}

// Looks for the traces each step leaves. A file with both data columns and key_value, but only the
// starttime composite index, is version 5. 0 means that the base tables are not both there.
int infer_schema_version(sqlite::Connection& conn) {
  if (!has_object(conn, "table", "buckets") || !has_object(conn, "table", "events")) return 0;
  bool has_data = has_bucket_column(conn, "data");
  bool has_deprecated = has_bucket_column(conn, "data_deprecated");
  if (!has_data && !has_deprecated) return 1;
  // Step 3 leaves both columns behind, so `data` without data_deprecated is the state after step
  // 2.
  if (!has_deprecated) return 2;
  if (!has_object(conn, "table", "key_value")) return 3;
  // Checked before the version 5 index, because a version 6 file holds both.
  if (has_object(conn, "index", "events_bucketrow_endtime_starttime_index")) return 6;
  if (has_object(conn, "index", "events_bucketrow_starttime_endtime_index")) return 5;
  return 4;
}

DsResult<SqlStore> migrate_schema(sqlite::Connection& conn, bool migrate) {
  auto read = read_user_version(conn);
  if (!read) return hl::err(fatal("Failed to read database version", read.error()));
  int32_t version = *read;

  // 0 stands for a new file as well as for a populated one that lost its mark; only the tables
  // tell them apart.
  if (version == 0) {
    int inferred = infer_schema_version(conn);
    if (inferred > 0) {
      if (migrate) {
        log::warn(kLog,
                  "Database has user_version 0 but a populated schema (restored from a dump?), treating it as v{}",
                  inferred);
        // Needed even when the inferred version is the current one: no step runs then, and the
        // version read back below would still be 0.
        if (auto r = write_user_version(conn, inferred); !r) return hl::err(std::move(r.error()));
      }
      version = inferred;
    }
  }

  bool first_init = false;
  if (migrate) {
    first_init = version < 1;
    // Version 3 starts at step 4; 0 and negative versions start at step 1.
    for (int step = std::max(version, 0) + 1; step <= kCurrentSchemaVersion; ++step) {
      if (auto r = run_migration_step(conn, step); !r) return hl::err(std::move(r.error()));
    }
    auto after = read_user_version(conn);
    if (!after) return hl::err(fatal("Failed to read database version", after.error()));
    version = *after;
  } else if (version < 0) {
    return hl::err(DatastoreError::uninitialized("Tried to open an uninitialized datastore with migration disabled"));
  } else if (version < 4 || version > kCurrentSchemaVersion) {
    // Version 4 is the lowest that has the key_value table and the buckets.data column the store's
    // SQL names; steps 5 and 6 change indexes only.
    return hl::err(DatastoreError::old_db_version(fmt::format(
        "Tried to open an database with an incompatible database version!\n"
        "                Database has version {} while the supported versions are {}..={}",
        version, 4, kCurrentSchemaVersion)));
  }

  SqlStore store(version, first_init);
  if (auto r = store.get_stored_buckets(conn); !r) return hl::err(std::move(r.error()));
  return store;
}

// Escapes the characters that have a meaning in a URI. "/data/a?b.db" becomes
// "file:/data/a%3Fb.db?mode=ro&immutable=1"; unescaped, the name would end at the first question
// mark.
std::string read_only_uri(const std::filesystem::path& path) {
  std::string text = path.string();
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '%': escaped += "%25"; break;
      case '?': escaped += "%3F"; break;
      case '#': escaped += "%23"; break;
#ifdef _WIN32
      case '\\': escaped += '/'; break;
#endif
      default: escaped += c;
    }
  }
  // With immutable=1 SQLite takes no locks and does not look for changes, so the file must not be
  // written while the connection is open.
  constexpr std::string_view kQuery = "?mode=ro&immutable=1";
#ifdef _WIN32
  // A drive letter: C:/data/sync.db -> file:///C:/data/sync.db
  if (escaped.size() > 1 && escaped[1] == ':') return "file:///" + escaped + std::string(kQuery);
#endif
  // A path that begins with "//" would otherwise read as "file://<authority>".
  if (escaped.starts_with("//")) return "file://" + escaped + std::string(kQuery);
  return "file:" + escaped + std::string(kQuery);
}

hl::Result<sqlite::Connection, sqlite::Error> open_read_only_immutable(const std::filesystem::path& path) {
  // Without SQLITE_OPEN_URI the text could be taken as a plain file name, query part included.
  auto conn = sqlite::Connection::open(read_only_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!conn) return conn;
  if (auto r = conn->set_busy_timeout(5000); !r) return hl::err(std::move(r.error()));
  return conn;
}

}  // namespace hl::datastore
