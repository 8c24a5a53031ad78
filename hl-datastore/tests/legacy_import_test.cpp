// Import of the older server's database: reading its rows, creating and merging buckets, and
// never touching the older file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "datacare_fixture.h"
#include "hl/datastore/datastore.h"
#include "legacy_import.h"

namespace hl::datastore {
namespace {

namespace fs = std::filesystem;
using models::Json;
using test::StoreFixture;
using test::read_file;
using test::TempDir;


// An older server's database with the given rows (SQL VALUES lists).
void make_legacy_db(const fs::path& path, const std::string& buckets, const std::string& events) {
  // The connection closes when this function returns, so callers can then copy, reopen or delete
  // the file.
  auto c = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  // Bucket keys are given by the caller because events refer to them through bucket_id. Event ids
  // are left out, so SQLite numbers them in the order of the rows.
  std::string sql =
      "CREATE TABLE bucketmodel (key INTEGER PRIMARY KEY, id TEXT, created TEXT, name TEXT, type TEXT, client TEXT, "
      "hostname TEXT);"
      "CREATE TABLE eventmodel (id INTEGER PRIMARY KEY, bucket_id INTEGER, timestamp TEXT, duration REAL, "
      "datastr TEXT);";
  // An empty list leaves out the whole statement, since VALUES with nothing after it is a syntax
  // error.
  if (!buckets.empty()) sql += "INSERT INTO bucketmodel (key, id, created, type, client, hostname) VALUES " + buckets + ";";
  if (!events.empty()) sql += "INSERT INTO eventmodel (bucket_id, timestamp, duration, datastr) VALUES " + events + ";";
  auto r = c->execute_batch(sql);
  ASSERT_TRUE(r) << r.error().message;
}

struct LegacyImport : ::testing::Test {
  TempDir dir;
  // Names a file that does not exist until a test calls make_legacy_db.
  fs::path legacy = dir.path / "peewee-sqlite.v2.db";
  StoreFixture f;

  // Runs the import directly, without the choice that legacy_import_on_open makes between a new
  // database and a forced import.
  hl::Result<bool, LegacyImportError> run() { return legacy_import(*f.store, f.conn, legacy); }
  std::vector<models::Event> events_of(const std::string& bucket) {
    auto e = f.store->get_events(f.conn, bucket, {}, {}, {}, EventReadMode::Strict);
    EXPECT_TRUE(e) << e.error().debug_string();
    return e ? *e : std::vector<models::Event>{};
  }
};

TEST_F(LegacyImport, ReadsWhatItCanAndSkipsUnreadableEvents) {
  // Of the six events two can be used. 1e12 seconds is 1e21 ns, more than 64 bits hold; '[]' is no
  // object; 'not json' does not parse; and bucket_id 3 belongs to no bucket. None of these makes
  // the import fail.
  make_legacy_db(legacy,
                 "(1, 'hl-watcher-window_host', '2017-06-01 10:00:00.5+02:00', 'currentwindow', 'hl', 'host'),"
                 "(2, 'empty', NULL, 't', 'c', 'h')",
                 "(1, '2017-06-01 12:00:00.123456+00:00', 0.0009765625, '{\"app\":\"x\"}'),"
                 "(1, '2017-06-01 12:00:01+00:00', -0.0009765625, '{\"app\":\"y\"}'),"
                 "(1, '2017-06-01 12:00:02+00:00', 1e12, '{\"app\":\"too long\"}'),"
                 "(1, '2017-06-01 12:00:03+00:00', 1, '[]'),"
                 "(1, '2017-06-01 12:00:04+00:00', 1, 'not json'),"
                 "(3, '2017-06-01 12:00:05+00:00', 1, '{\"other\":\"bucket\"}')");
  auto imported = run();
  ASSERT_TRUE(imported) << imported.error().debug_string();
  EXPECT_TRUE(*imported);

  const Bucket* window = f.store->find_bucket("hl-watcher-window_host");
  ASSERT_NE(window, nullptr);
  // 10:00:00.5 at offset +02:00 is 08:00:00.5 UTC, so the offset is applied and the fraction kept.
  EXPECT_EQ(window->created, models::DateTime::from_parts(1496304000, 500'000'000));  // 08:00:00.5 UTC
  // The older table has no column for bucket data, so the imported bucket gets an empty object.
  EXPECT_EQ(window->data, Json::object());
  auto events = events_of("hl-watcher-window_host");
  ASSERT_EQ(events.size(), 2u);
  // Events come back newest first, so index 1 is the one at 12:00:00.
  EXPECT_EQ(events[1].timestamp, models::DateTime::from_parts(1496318400, 123'456'000));
  // 0.0009765625 s is 2^-10 s, exact in a double, and equals 976562.5 ns. That is a true tie,
  // which goes to 976563, and to -976563 for the negative twin.
  EXPECT_EQ(events[1].duration, models::Duration::from_nanos(976'563));   // half rounded away from zero
  EXPECT_EQ(events[0].duration, models::Duration::from_nanos(-976'563));

  const Bucket* empty = f.store->find_bucket("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->created.has_value());  // set to the time of the import
  EXPECT_TRUE(events_of("empty").empty());
}

TEST_F(LegacyImport, MergesIntoExistingBucketsWithoutRepeatingEvents) {
  // The created time has no offset and the import still succeeds, whereas an event's timestamp
  // without one makes it fail.
  make_legacy_db(legacy, "(1, 'b', '2017-06-01 10:00:00', 't', 'c', 'h')",
                 "(1, '2017-06-01 12:00:00+00:00', 1.5, '{\"a\":1}'),"
                 "(1, '2017-06-01 12:00:10+00:00', 2, '{\"a\":2}')");
  f.add_bucket("b");
  // Equals the first older event in start, duration (1.5 s) and data, so the import may add just
  // the second one, which gives two in total.
  f.add_event("b", 1496318400LL * 1'000'000'000, 1'500'000'000, {{"a", 1}});  // already there
  auto imported = run();
  ASSERT_TRUE(imported) << imported.error().debug_string();
  EXPECT_EQ(events_of("b").size(), 2u);
  EXPECT_EQ(f.store->find_bucket("b")->type, "test");  // the existing bucket is kept

  // A second, forced import adds nothing.
  ASSERT_TRUE(legacy_import_on_open(*f.store, f.conn, legacy, true));
  EXPECT_EQ(events_of("b").size(), 2u);
  // Not forced into a database that is not new: nothing is read.
  fs::remove(legacy);
  // The file has to be removed first: CREATE TABLE would fail on the one made earlier.
  make_legacy_db(legacy, "(1, 'other', NULL, 't', 'c', 'h')", "");
  // Migrating an up-to-date database gives a store whose first_init() is false, as on any later
  // open. That is what keeps the unforced import from running.
  f.store.emplace(*migrate_schema(f.conn, false));
  ASSERT_FALSE(f.store->first_init());
  ASSERT_TRUE(legacy_import_on_open(*f.store, f.conn, legacy, false));
  EXPECT_EQ(f.store->find_bucket("other"), nullptr);
}

// A forced import again of the same older database adds nothing, whichever way its events of
// negative duration reach back (before the earliest start, or all of them).
TEST_F(LegacyImport, ImportingAgainFindsStoredEventsOfNegativeDuration) {
  struct Case {
    const char* bucket;
    std::string events;
  };
  // In "earliest", the first event runs back from 12:00:00 to 11:59:00, before the earliest start,
  // so a search for stored copies that began at that start could miss it. In "all", both reach
  // back, the second from 12:00:10 to 12:00:05. "one" is a single such event with empty data.
  const Case cases[] = {
      {"earliest", "(1, '2017-06-01 12:00:00+00:00', -60, '{\"a\":1}'),"
                   "(1, '2017-06-01 12:00:10+00:00', 2, '{\"a\":2}')"},
      {"all", "(1, '2017-06-01 12:00:00+00:00', -60, '{\"a\":1}'),"
              "(1, '2017-06-01 12:00:10+00:00', -5, '{\"a\":2}')"},
      {"one", "(1, '2017-06-01 12:00:00+00:00', -1, '{}')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    // A new store for each case, so that the counts do not mix.
    StoreFixture store;
    fs::remove(legacy);
    make_legacy_db(legacy, fmt::format("(1, '{}', NULL, 't', 'c', 'h')", c.bucket), c.events);
    auto all = [&] { return store.store->get_events(store.conn, c.bucket, {}, {}, {}, EventReadMode::Strict)->size(); };
    ASSERT_TRUE(legacy_import_on_open(*store.store, store.conn, legacy, true));
    const size_t first = all();
    // Without this, an import that stored nothing would pass the comparisons below with 0 equal to
    // 0.
    ASSERT_GT(first, 0u);
    for (int again = 0; again < 2; ++again) {
      ASSERT_TRUE(legacy_import_on_open(*store.store, store.conn, legacy, true));
      EXPECT_EQ(all(), first);
    }
  }
}

// An event the datastore cannot hold (after 2262) is skipped with a warning and a count; the
// rest of its bucket and the other buckets are imported.
TEST_F(LegacyImport, EventsOutsideTheStorableTimesAreSkippedAndCounted) {
  // Times are stored as signed 64-bit nanoseconds, which end at 2262-04-11 23:47:16.854775807. The
  // third event starts within that span, but its one second carries the end past it, so the end
  // has to be checked as well as the start.
  make_legacy_db(legacy, "(1, 'b', NULL, 't', 'c', 'h'), (2, 'other', NULL, 't', 'c', 'h')",
                 "(1, '2300-01-01 00:00:00+00:00', 1, '{\"far\":1}'),"
                 "(1, '2017-06-01 12:00:00+00:00', 1, '{\"a\":1}'),"
                 "(1, '2262-04-11 23:47:16+00:00', 1, '{\"past the end\":1}'),"
                 "(2, '2017-06-01 12:00:00+00:00', 1, '{}')");
  test::LogCapture log;
  auto imported = run();
  ASSERT_TRUE(imported) << imported.error().debug_string();
  EXPECT_EQ(events_of("b").size(), 1u);
  EXPECT_EQ(events_of("other").size(), 1u);
  // The log names the bucket by its key in the older database, 1, and not by its id 'b'.
  EXPECT_EQ(log.count("Skipping event that cannot be stored in bucket 1"), 2u);
  EXPECT_TRUE(log.contains("Skipped 2 event(s) of bucket 1 outside the supported time range"));
}

TEST_F(LegacyImport, FailuresNameTheirKindAndStep) {
  struct Case {
    const char* name;
    std::string buckets, events;
    LegacyImportError::Kind kind;
    std::string text_start;
  };
  // Each case makes the whole import fail, unlike an event whose data cannot be parsed, which is
  // skipped. The kind tells the failing step, and the text starts with the offending value or
  // column; "type" is reported as column 2, counted from 0.
  const std::vector<Case> cases = {
      {"time without offset", "(1, 'b', NULL, 't', 'c', 'h')", "(1, '2017-06-01 12:00:00', 1, '{}')",
       LegacyImportError::Kind::SQLMapError, "Timestamp string 2017-06-01T12:00:00: "},
      {"null event column", "(1, 'b', NULL, 't', 'c', 'h')", "(1, NULL, 1, '{}')",
       LegacyImportError::Kind::SQLMapError, "Corrupt event in bucket 1: "},
      {"null bucket text", "(1, 'b', NULL, NULL, 'c', 'h')", "", LegacyImportError::Kind::SQLMapError,
       "InvalidColumnType(2, \"type\", Null)"},
      {"unreadable created", "(1, 'b', 'yesterday', 't', 'c', 'h')", "", LegacyImportError::Kind::SQLMapError, ""},
  };
  for (const Case& c : cases) {
    // Each case builds its older file anew, while the target store is shared by them all.
    fs::remove(legacy);
    make_legacy_db(legacy, c.buckets, c.events);
    auto r = run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.text_start)) << c.name << ": " << r.error().text;
  }

  // SQLite does not read the file when it opens it, so a file without its header is noticed at the
  // first prepared statement. That is why the kind is SQLPrepareError.
  std::ofstream(dir.path / "foreign.db") << std::string(2048, 'x');
  auto foreign = legacy_import(*f.store, f.conn, dir.path / "foreign.db");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, LegacyImportError::Kind::SQLPrepareError);
  EXPECT_EQ(foreign.error().debug_string(), "SQLPrepareError(\"file is not a database\")");

  // A missing older database is no error: the call succeeds and answers false, for nothing
  // imported.
  auto none = legacy_import(*f.store, f.conn, dir.path / "missing.db");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The names in `dir`, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so listings can be compared only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LegacyImport, TheOlderFileIsNeverWritten) {
  // In WAL mode a writable or merely read-only open makes "-wal" and "-shm" files while the
  // connection lives (and removes them when it closes), so look while the import writes.
  make_legacy_db(legacy, "(1, 'b', NULL, 't', 'c', 'h')", "(1, '2017-06-01 12:00:00+00:00', 1, '{}')");
  {
    auto c = sqlite::Connection::open(legacy.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c);
    // WAL mode is recorded in the file and outlives this connection. Closing it at the end of the
    // block removes the side files, so the listing below starts with the database alone.
    ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode = WAL"));
  }
  const std::string before = read_file(legacy);
  const auto names_before = listing(dir.path);
  ASSERT_EQ(names_before, std::vector<std::string>{"peewee-sqlite.v2.db"});
  const auto mtime_before = fs::last_write_time(legacy);

  // SQLite's hook is a plain C function pointer, so the lambda can capture nothing and reaches
  // this record through the void pointer.
  struct Seen {
    fs::path dir;
    std::vector<std::vector<std::string>> listings;
  } seen{dir.path, {}};
  // The hook sits on the target connection and fires for each row the import inserts. Each call
  // lists the older file's directory, so side files that exist for just a moment are caught too.
  sqlite3_update_hook(
      f.conn.raw(),
      [](void* p, int, const char*, const char*, sqlite3_int64) {
        auto* s = static_cast<Seen*>(p);
        s->listings.push_back(listing(s->dir));
      },
      &seen);
  auto imported = run();
  // Taken off before seen goes out of scope, because the connection belongs to the fixture and
  // lives longer.
  sqlite3_update_hook(f.conn.raw(), nullptr, nullptr);
  ASSERT_TRUE(imported) << imported.error().debug_string();
  EXPECT_EQ(events_of("b").size(), 1u);

  // Proves that the hook ran; with no listings the loop below would check nothing.
  ASSERT_FALSE(seen.listings.empty());
  for (const auto& names : seen.listings) EXPECT_EQ(names, names_before);
  EXPECT_EQ(listing(dir.path), names_before);
  EXPECT_EQ(read_file(legacy), before);
  EXPECT_EQ(fs::last_write_time(legacy), mtime_before);
}

TEST_F(LegacyImport, AFileWithChangesInItsWalOrJournalIsReadFromAPrivateCopy) {
  // Copies taken while the older server's connection was open: committed rows still in its
  // write-ahead log, or an uncommitted transaction whose pages already reached the file, with
  // the hot journal that undoes them.
  const fs::path temp = dir.path / "tmp";
  fs::create_directories(temp);
  // Points temporary files at a folder of this test's own, so that the end of each case can check
  // that the private copy was deleted.
  hl::test_support::ScopedTemporaryFolder private_copies(temp);

  const std::string rows = "(1, 'b', NULL, 't', 'c', 'h')";
  const std::string first_event = "(1, '2017-06-01 12:00:00+00:00', 1, '{}')";
  const std::string later_bucket =
      "INSERT INTO bucketmodel (key, id, type, client, hostname) VALUES (2, 'later', 't', 'c', 'h');"
      "INSERT INTO eventmodel (bucket_id, timestamp, duration, datastr) VALUES (1, '2017-06-01 13:00:00+00:00', 1, "
      "'{}');";
  struct Case {
    const char* name;
    std::string setup;  // run on the origin, whose files are copied while its connection is open
    const char* side;   // the side file that is copied
    size_t buckets, events;
  };
  // In the first case no checkpoint runs, so the second bucket and event are found in the "-wal"
  // file alone, and a reader that ignored it would count 1 and 1. In the second, a one-page cache
  // makes 200 rows of 4000 random hex digits spill into the database before any commit. The
  // journal must undo them, which leaves the original bucket and event.
  const std::vector<Case> cases = {
      {"wal with committed rows", "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" + later_bucket, "-wal",
       2, 2},
      {"hot journal", "PRAGMA cache_size = 1; BEGIN; " + later_bucket +
                          "INSERT INTO eventmodel (bucket_id, timestamp, duration, datastr) "
                          "SELECT 1, '2018-01-01 00:00:00+00:00', 1, '{\"pad\": \"' || hex(randomblob(2000)) || '\"}' "
                          "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                          "SELECT i FROM n);",
       "-journal", 1, 1},
  };
  for (const Case& c : cases) {
    StoreFixture store;
    // Clears the previous case's files; an old side file next to the new database would otherwise
    // be taken for part of it.
    fs::remove_all(dir.path / "older");
    fs::create_directories(dir.path / "older");
    const fs::path origin = dir.path / "origin.db", older = dir.path / "older" / "peewee-sqlite.v2.db";
    fs::remove(origin);
    make_legacy_db(origin, rows, first_event);
    const auto committed_size = fs::file_size(origin);
    {
      auto conn = sqlite::Connection::open(origin.string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute_batch(c.setup)) << c.name;
      // Copied inside the block on purpose: closing the connection would checkpoint and delete the
      // log, or roll back and delete the journal, and the state under test would be gone.
      fs::copy_file(origin, older);
      ASSERT_TRUE(fs::exists(origin.string() + c.side)) << c.name;
      fs::copy_file(origin.string() + c.side, older.string() + c.side);
    }
    const std::string db_bytes = read_file(older), side_bytes = read_file(older.string() + c.side);
    ASSERT_FALSE(side_bytes.empty()) << c.name;
    // Growth past the committed size shows that uncommitted pages did reach the file. Otherwise
    // the journal would have nothing to undo and the case would pass without testing it.
    if (std::string_view(c.side) == "-journal") ASSERT_GT(db_bytes.size(), committed_size) << "pages not spilled";
    const auto names = listing(older.parent_path());
    const auto mtime = fs::last_write_time(older);

    // Recovery in place would rewrite the database and remove its journal, so the counts must come
    // out right while the checks below find both files, their names and the database's time of
    // change as they were.
    auto r = legacy_import(*store.store, store.conn, older);
    ASSERT_TRUE(r) << c.name << ": " << r.error().debug_string();
    EXPECT_TRUE(*r) << c.name;
    EXPECT_EQ(store.store->buckets().size(), c.buckets) << c.name;
    auto events = store.store->get_events(store.conn, "b", {}, {}, {}, EventReadMode::Strict);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), c.events) << c.name;

    EXPECT_EQ(read_file(older), db_bytes) << c.name;
    EXPECT_EQ(read_file(older.string() + c.side), side_bytes) << c.name;
    EXPECT_EQ(listing(older.parent_path()), names) << c.name;
    EXPECT_EQ(fs::last_write_time(older), mtime) << c.name;
    EXPECT_TRUE(fs::is_empty(temp)) << c.name << ": the private copy is left behind";
  }
}

TEST(LegacyImportOnOpen, AFailedImportIsRolledBackWhole) {
  TempDir dir;
  fs::path legacy = dir.path / "old.db";
  // The first bucket and its event are sound; the second bucket's event has an unreadable time and
  // fails the import after good rows were read.
  make_legacy_db(legacy, "(1, 'first', NULL, 't', 'c', 'h'), (2, 'second', NULL, 't', 'c', 'h')",
                 "(1, '2017-06-01 12:00:00+00:00', 1, '{}'), (2, 'not a time', 1, '{}')");
  DatastoreOptions options;
  options.legacy_import = true;
  options.legacy_import_path = legacy;
  Datastore ds = Datastore::new_with_options(dir.path / "sqlite.db", options);
  auto buckets = ds.get_buckets();
  ASSERT_TRUE(buckets) << buckets.error().debug_string();
  // Opening still succeeds, and not even the sound bucket 'first' remains from the failed import.
  EXPECT_TRUE(buckets->empty());
  // The next open of the same database tries again.
  EXPECT_EQ(ds.get_key_value("windows_python_recovery"), "pending");
  ds.close();
  {
    fs::remove(legacy);
    // The older database is now readable throughout, so the retry can succeed.
    make_legacy_db(legacy, "(1, 'first', NULL, 't', 'c', 'h')", "(1, '2017-06-01 12:00:00+00:00', 1, '{}')");
    // sqlite.db is no longer new at this point; the stored "pending" mark is what calls for
    // another import, and success turns it into "done".
    Datastore again = Datastore::new_with_options(dir.path / "sqlite.db", options);
    auto events = again.get_events("first", {}, {}, {});
    ASSERT_TRUE(events) << events.error().debug_string();
    EXPECT_EQ(events->size(), 1u);
    EXPECT_EQ(again.get_key_value("windows_python_recovery"), "done");
    again.close();
  }
  // A different, new database imports from the same older file as well, so the "done" mark in
  // sqlite.db does not hold it back.
  Datastore fresh = Datastore::new_with_options(dir.path / "fresh.db", options);
  auto events = fresh.get_events("first", {}, {}, {});
  ASSERT_TRUE(events) << events.error().debug_string();
  EXPECT_EQ(events->size(), 1u);
  fresh.close();


}

}  // namespace
}  // namespace hl::datastore
