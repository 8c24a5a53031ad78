// Schema creation, the migration ladder from files built with each step's own SQL, version
// inference of unmarked files, and the read-only rules.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "hl/datastore/datastore.h"
#include "hl/datastore/recovery.h"
#include "hl/datastore/schema.h"
#include "migrations.h"
#include "sql_store.h"
#include "test_util.h"

namespace hl::datastore {
namespace {

using test::query_int;
using test::query_text;

// A file at `version` made by running steps 1..version, holding one bucket with two events
// and, from version 4 on, one setting.
void make_fixture(const std::filesystem::path& path, int version) {
  auto conn = test::open_rw(path);
  // Each step builds on the tables the one before it left, so they run in order from 1. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  for (int step = 1; step <= version; ++step) {
    ASSERT_TRUE(run_migration_step(conn, step).has_value()) << step;
  }
  // The quarter second in the creation time lets the ladder test see that fractions survive: it
  // expects 250,000,000 ns beside the whole seconds.
  std::string columns = "name, type, client, hostname, created";
  std::string values = "'old', 'afk', 'watcher', 'box', '2020-05-06 07:08:09.250+00:00'";
  // Version 1 has no data column. What version 2 stores there ends up in data_deprecated after
  // migration, hence "lost"; from version 3 on the value stays in data, hence "kept".
  if (version == 2) {
    columns += ", data";
    values += ", '{\"lost\":1}'";
  } else if (version >= 3) {
    columns += ", data";
    values += ", '{\"kept\":1}'";
  }
  ASSERT_TRUE(conn.execute_batch("INSERT INTO buckets (" + columns + ") VALUES (" + values + ")").has_value());
  // Times are in nanoseconds: the first event runs from 1 s to 3 s, the second has no length at 5
  // s. Both point at bucket row 1, the first row of a new table.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO events (bucketrow, starttime, endtime, data) VALUES "
                                 "(1, 1000000000, 3000000000, '{\"status\":\"afk\"}'), "
                                 "(1, 5000000000, 5000000000, '{\"status\":\"not-afk\"}')")
                  .has_value());
  if (version >= 4) {
    ASSERT_TRUE(
        conn.execute_batch("INSERT INTO key_value VALUES ('settings.theme', '\"dark\"', 1600000000)").has_value());
  }
}

std::vector<std::string> bucket_columns(sqlite::Connection& c) {
  std::vector<std::string> out;
  // Ordering by cid gives the columns in table order, so callers can compare the whole list,
  // positions included.
  auto st = c.prepare("SELECT name FROM pragma_table_info('buckets') ORDER BY cid");
  while (*st->step()) out.emplace_back(st->column_text(0));
  return out;
}

// Index names are unique within a database, so the result is 0 or 1.
int64_t has_index(sqlite::Connection& c, const std::string& name) {
  return query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
}

TEST(Schema, NewFileGetsTheVersion6Layout) {
  test::TempDir dir;
  auto conn = test::open_rw(dir.file("new.db"));
  auto store = migrate_schema(conn, true);
  ASSERT_TRUE(store.has_value()) << store.error().debug_string();
  EXPECT_EQ(store->version(), 6);
  EXPECT_TRUE(store->first_init());
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 6);
  // The order shows the column's past: the first data column was renamed in place and its
  // replacement was added at the end.
  EXPECT_EQ(bucket_columns(conn), (std::vector<std::string>{"id", "name", "type", "client", "hostname", "created",
                                                             "data_deprecated", "data"}));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'key_value'"), 1);
  EXPECT_EQ(has_index(conn, "bucket_id_index"), 1);
  EXPECT_EQ(has_index(conn, "events_bucketrow_starttime_endtime_index"), 1);
  EXPECT_EQ(has_index(conn, "events_bucketrow_endtime_starttime_index"), 1);
  // The single-column indexes must not remain beside the two combined ones.
  for (const char* gone : {"events_bucketrow_index", "events_starttime_index", "events_endtime_index"})
    EXPECT_EQ(has_index(conn, gone), 0) << gone;
  // On the same connection a second call finds the finished layout, so it must not report a first
  // start again.
  auto again = migrate_schema(conn, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->first_init());
}

TEST(Schema, InfersTheVersionOfUnmarkedFiles) {
  test::TempDir dir;
  // Version 0 gets no fixture: opening the path makes an empty database, which must be inferred as
  // 0.
  for (int version = 0; version <= 6; ++version) {
    auto path = dir.file("v" + std::to_string(version) + ".db");
    if (version > 0) make_fixture(path, version);
    auto conn = test::open_rw(path);
    // Clearing the number the steps wrote leaves the tables and indexes as the only evidence of
    // the version.
    ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = 0").has_value());
    EXPECT_EQ(infer_schema_version(conn), version);
  }
}

TEST(Schema, UnmarkedDumpIsTreatedAsItsInferredVersion) {
  test::TempDir dir;
  // Version 6 needs no further step, while version 5 still has the last one to run; both must end
  // at 6.
  for (int version : {6, 5}) {
    auto path = dir.file("dump" + std::to_string(version) + ".db");
    make_fixture(path, version);
    auto conn = test::open_rw(path);
    ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = 0").has_value());
    // The capture has to exist before the migration, which logs the inferred version once.
    test::LogCapture logs;
    auto store = migrate_schema(conn, true);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->first_init());
    EXPECT_EQ(store->version(), 6);
    EXPECT_EQ(logs.count("treating it as v" + std::to_string(version)), 1u);
    EXPECT_EQ(has_index(conn, "events_bucketrow_endtime_starttime_index"), 1);
    // The bucket's end is the latest end among its events, here the zero-length one at 5 s.
    EXPECT_EQ(store->find_bucket("old")->metadata.end, models::DateTime::from_parts(5, 0));
  }
}

// Every older file, opened through the datastore, comes up at version 6 with its data.
TEST(Schema, MigrationLadderKeepsTheData) {
  test::TempDir dir;
  for (int version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    auto path = dir.file("ladder" + std::to_string(version) + ".db");
    make_fixture(path, version);
    {
      Datastore ds(path, false);
      auto bucket = ds.get_bucket("old");
      ASSERT_TRUE(bucket.has_value()) << bucket.error().debug_string();
      EXPECT_EQ(bucket->type, "afk");
      EXPECT_EQ(bucket->created, models::DateTime::from_parts(1'588'748'889, 250'000'000));
      // Versions 1 and 2 come up with an empty object; the old version 2 value is looked for in
      // data_deprecated further down.
      EXPECT_EQ(bucket->data, (version >= 3 ? models::Json{{"kept", 1}} : models::Json::object()));
      auto events = ds.get_events("old", std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(events.has_value());
      ASSERT_EQ(events->size(), 2u);
      // Events come newest first, so index 0 is the one at 5 s and index 1 the one from 1 s to 3
      // s, 2 s long.
      EXPECT_EQ((*events)[0].data, (models::Json{{"status", "not-afk"}}));
      EXPECT_EQ((*events)[1].duration, models::Duration::from_secs(2));
      if (version >= 4) {
        EXPECT_EQ(*ds.get_key_value("settings.theme"), "\"dark\"");
      }
      // Files from versions 1 to 3 had no key_value table, so this write shows that the migration
      // made a usable one.
      ASSERT_TRUE(ds.set_key_value("settings.after", "1").has_value());
      // Closing first lets the plain connection below see the finished file.
      ds.close();
    }
    auto conn = test::open_rw(path);
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 6);
    EXPECT_EQ(has_index(conn, "events_bucketrow_index"), 0);
    EXPECT_EQ(has_index(conn, "events_bucketrow_endtime_starttime_index"), 1);
    if (version == 2) {
      EXPECT_EQ(query_text(conn, "SELECT data_deprecated FROM buckets"), "{\"lost\":1}");
    }
  }
}

TEST(Schema, VersionChecksWithoutMigration) {
  test::TempDir dir;
  // Builds a file with `steps` migration steps and then stamps `user_version` on it. The stamp is
  // skipped when the steps already left that number; with 0 steps the file is an empty database.
  auto open = [&](const std::string& name, int user_version, int steps) {
    auto path = dir.file(name);
    if (steps > 0) make_fixture(path, steps);
    auto conn = test::open_rw(path);
    if (user_version != steps) {
      EXPECT_TRUE(conn.execute_batch(fmt::format("PRAGMA user_version = {}", user_version)));
    }
    return conn;
  };
  {
    // A version newer than 6 is refused when migration is off. With it on, the file is opened as
    // it is and keeps its 7, with no step back.
    auto conn = open("v7.db", 7, 6);
    auto refused = migrate_schema(conn, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DatastoreError::old_db_version(
                                   "Tried to open an database with an incompatible database version!\n"
                                   "                Database has version 7 while the supported versions are 4..=6"));
    auto opened = migrate_schema(conn, true);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->version(), 7);
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
  }
  {
    auto conn = open("empty.db", 0, 0);
    auto refused = migrate_schema(conn, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DatastoreError::Kind::OldDbVersion);
    EXPECT_NE(refused.error().text().find("Database has version 0 "), std::string::npos);
    // The refusal must leave no trace: not a single table may have been created.
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master"), 0);
  }
  {
    // 4 is the lowest version accepted without migration, and the file stays at 4 instead of being
    // raised to 6.
    auto conn = open("v4.db", 4, 4);
    auto opened = migrate_schema(conn, false);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->version(), 4);
    EXPECT_FALSE(opened->first_init());
  }
  {
    // A negative number is reported as Uninitialized, not as an old version. With migration on,
    // the file is then built from nothing like a new one.
    auto conn = open("minus.db", -1, 0);
    EXPECT_EQ(migrate_schema(conn, false).error().kind(), DatastoreError::Kind::Uninitialized);
    auto created = migrate_schema(conn, true);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->first_init());
    EXPECT_EQ(created->version(), 6);
  }
}

TEST(Schema, FileThatIsNotADatabaseGivesAnError) {
  test::TempDir dir;
  auto path = dir.file("garbage.db");
  std::ofstream(path) << std::string(8192, 'x');
  // SQLite reads the header only on first use, so opening succeeds and the failure appears in
  // migrate_schema.
  auto conn = test::open_rw(path);
  auto r = migrate_schema(conn, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DatastoreError::Kind::InternalError);
  Datastore ds(path, false);
  auto reply = ds.get_buckets();
  ASSERT_FALSE(reply.has_value());
  // The worker ends on such a file, and the caller learns of it from the first request. Which text
  // appears depends on timing: the worker may die with the request in hand or be gone before it is
  // sent.
  EXPECT_TRUE(reply.error().text().starts_with("Failed to receive response, datastore worker died while handling "
                                               "request: RecvError") ||
              reply.error().text().starts_with("Failed to send request, datastore worker is gone: SendError"));
  // The foreign file must keep its exact bytes after both attempts.
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'x'));
}

TEST(ReadOnlyUri, EscapesAndKeepsLinuxBytes) {
  EXPECT_EQ(read_only_uri("/data/sync.db"), "file:/data/sync.db?mode=ro&immutable=1");
  // In a URI, % starts an escape, ? the query and # the fragment, so each is written as its hex
  // code to stay part of the file name.
  EXPECT_EQ(read_only_uri("/a%b?c#d.db"), "file:/a%25b%3Fc%23d.db?mode=ro&immutable=1");
  // A path beginning with two slashes gets an empty host part in front; otherwise "server" would
  // be read as the host.
  EXPECT_EQ(read_only_uri("//server/share.db"), "file:////server/share.db?mode=ro&immutable=1");
#ifdef _WIN32
  // Backslashes separate folders there, and a drive letter begins the path.
  EXPECT_EQ(read_only_uri("C:\\data\\sync.db"), "file:///C:/data/sync.db?mode=ro&immutable=1");
  EXPECT_EQ(read_only_uri("c:rel.db"), "file:///c:rel.db?mode=ro&immutable=1");
  EXPECT_EQ(read_only_uri("\\\\server\\share\\sync.db"), "file:////server/share/sync.db?mode=ro&immutable=1");
#else
  // Outside Windows a backslash is an ordinary name byte and "c:" is no drive, so both pass
  // through unchanged.
  EXPECT_EQ(read_only_uri("/dir\\name.db"), "file:/dir\\name.db?mode=ro&immutable=1");
  EXPECT_EQ(read_only_uri("c:rel.db"), "file:c:rel.db?mode=ro&immutable=1");
#endif

  test::TempDir dir;
  // The name really contains "%3F". Left unescaped, SQLite would decode it to a question mark and
  // look for another file.
  auto path = dir.file("odd %3F#name.db");
  make_fixture(path, 6);
  auto conn = open_read_only_immutable(path);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM events"), 2);
  EXPECT_FALSE(conn->execute_batch("DELETE FROM events").has_value());
  EXPECT_FALSE(open_read_only_immutable(dir.file("missing.db")).has_value());
  // A read-only open must not create the file it fails to find.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

// A folder named beyond ASCII, as a user's profile folder can be: each way of opening the file
// (the worker, its readers, read-only, immutable, the recovery check) finds it there, and
// nothing is made under another name.
TEST(DatabasePaths, EveryOpenFindsTheFileInAFolderNamedBeyondAscii) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  // A u8 literal gives the path UTF-8 text to convert to the platform's own form, whatever the
  // local code page, and the escapes keep this source plain ASCII.
  const fs::path folder = dir.path / fs::path(u8"Zo\u00eb \u540d\u524d");
  fs::create_directories(folder);
  const fs::path db = folder / "sqlite.db";
  {
    Datastore ds = Datastore::new_with_options(DatastoreMethod::file(db), {});
    ASSERT_TRUE(ds.create_bucket(test::make_bucket("b")).has_value());
    ASSERT_TRUE(ds.insert_events("b", {test::make_event(0, test::kSec)}).has_value());
    auto read = ds.get_events("b", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->size(), 1u);
    ds.close();
  }
  EXPECT_TRUE(fs::is_regular_file(db));
  // A wrongly converted name would appear as a second entry beside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);

  Datastore read_only = Datastore::new_with_options(DatastoreMethod::file_read_only(db), {});
  auto events = read_only.get_events("b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(events.has_value()) << events.error().text();
  EXPECT_EQ(events->size(), 1u);
  read_only.close();
  // An immutable open ignores any write-ahead log, so the event is found only because the earlier
  // handles were closed and its row is in the main file.
  auto immutable = open_read_only_immutable(db);
  ASSERT_TRUE(immutable.has_value()) << immutable.error().text();
  EXPECT_EQ(query_int(*immutable, "SELECT count(*) FROM events"), 1);
  auto checked = quick_check_file(db);
  ASSERT_TRUE(checked) << checked.error();
  // A missing file would give false without an error, so true also proves that the right path was
  // opened.
  EXPECT_TRUE(*checked);
}

}  // namespace
}  // namespace hl::datastore
