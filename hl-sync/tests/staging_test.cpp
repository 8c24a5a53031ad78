// The staging database (legacy name, folder names from outside) and peer databases
// (schema versions, odd files, files left byte for byte as they were).
#include <gtest/gtest.h>

#include "hl/models/debug_text.h"
#include "hl/platform/install.h"
#include "hl/sync/sync.h"
#include "hl/sync/util.h"
#include "sync_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;

// With n = 0 this leaves an empty file, which SQLite accepts as a new, empty database.
void write_bytes(const fs::path& p, size_t n, char c = 'x') { write_file(p, std::string(n, c)); }

// A real staging database with one bucket and `events` events, closed.
void make_db(const fs::path& p, int events = 1) {
  // SQLite creates a missing file but not a missing folder.
  fs::create_directories(p.parent_path());
  datastore::Datastore ds(p, false);
  ASSERT_TRUE(ds.create_bucket(bucket("editor")));
  std::vector<Event> v;
  // Events follow each other without gaps: three of them start at 0, 5 and 10 seconds and the last
  // one ends at 15.
  for (int i = 0; i < events; ++i) v.push_back(ev(i * 5, 5, "a"));
  ASSERT_TRUE(ds.insert_events("editor", v));
  ds.close();
}

// Looks at the folder's own entries only, by file name, without descending into subfolders.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

// Members are initialised in declaration order, so home_ must stay ahead of the paths built from
// it. Neither sync_ nor dev_ is created here; each test does that itself, and the device id test
// depends on sync_ not existing.
class StagingTest : public ::testing::Test {
 protected:
  TempHome home_;
  Log log_;
  fs::path sync_ = home_.dir() / "HourloomSync";
  fs::path dev_ = sync_ / "dev-a";
};

TEST_F(StagingTest, LegacyFileIsMovedOnlyWhenNothingIsInTheWay) {
  // Each case prepares the device folder, opens the staging database, then compares file names and
  // log text. The after set lists names that must be present and does not forbid others; gone
  // lists those that must be absent. Entries in lines are matched as parts of the log.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
    std::set<std::string> after;  // the worker may fold sidecars in once it opens the file
    std::vector<std::string> lines;
    std::set<std::string> gone = {};
  };
  const Case cases[] = {
      {"legacy with both sidecars",
       [](const fs::path& d) {
         write_bytes(d / "test.db", 0);
         write_bytes(d / "test.db-wal", 3);
         write_bytes(d / "test.db-shm", 3);
       },
       {"sync.db"},
       {"Renamed legacy staging database"},
       {"test.db", "test.db-wal", "test.db-shm"}},
      {"target sidecar already there",
       [](const fs::path& d) {
         // The sidecar already at the target keeps the legacy one from moving. The main file is
         // still renamed and test.db-wal stays behind.
         write_bytes(d / "test.db", 0);
         write_bytes(d / "test.db-wal", 3);
         write_bytes(d / "sync.db-wal", 3);
       },
       {"sync.db", "test.db-wal"},
       {"Renamed legacy staging database"},
       {"test.db"}},
      {"orphaned sidecar",
       [](const fs::path& d) {
         // With no legacy main file there is nothing to rename, so the stray sidecar is reported
         // and left in place.
         make_db(d / "sync.db");
         write_bytes(d / "test.db-shm", 3);
       },
       {"sync.db", "test.db-shm"},
       {"Found orphaned"}},
      {"both, legacy smaller",
       [](const fs::path& d) {
         // When both databases exist neither is moved, whatever their sizes.
         make_db(d / "sync.db");
         write_bytes(d / "test.db", 10);
       },
       {"sync.db", "test.db"},
       {"Both "}},
      {"both, legacy larger",
       [](const fs::path& d) {
         make_db(d / "sync.db");
         // 1 << 20 is 1048576 bytes, the first number in the expected message. The text stops
         // before the size of sync.db, which depends on how SQLite lays the file out.
         write_bytes(d / "test.db", 1 << 20);
       },
       {"sync.db", "test.db"},
       {"Both ", "test.db is larger than sync.db (1048576 vs "}},
      {"nothing there", [](const fs::path&) {}, {"sync.db"}, {"Creating new database file: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(sync_);
    fs::create_directories(dev_);
    c.before(dev_);
    // Reset after the setup, because make_db opens a datastore too and its messages must not count
    // for the call being tested.
    log_.reset();
    auto ds = open_staging_db(sync_, "dev-a");
    ASSERT_TRUE(ds) << ds.error();
    ds->get_buckets();  // lets the worker open (or fail to open) the file
    ds->close();
    auto after = names_in(dev_);
    for (const auto& name : c.after) EXPECT_TRUE(after.count(name)) << name;
    for (const auto& name : c.gone) EXPECT_FALSE(after.count(name)) << name;
    for (const auto& line : c.lines) EXPECT_TRUE(log_.has(line)) << line;
    // Holds for every case, including the one where a sidecar has to stay behind.
    EXPECT_FALSE(log_.has("Legacy sidecar"));
    if (std::string(c.name) == "target appears during the move") {
      EXPECT_TRUE(fs::is_symlink(dev_ / "sync.db"));
      EXPECT_EQ(fs::file_size(dev_ / "test.db"), 10u);
    }
  }
}

// The two files differ in content and length, so a swapped or overwritten file would show up in
// the reads below.
TEST_F(StagingTest, RenameNoReplaceRefusesAnExistingTarget) {
  fs::create_directories(dev_);
  write_bytes(dev_ / "a", 1, 'a');
  write_bytes(dev_ / "b", 2, 'b');
  EXPECT_EQ(platform::rename_no_replace(dev_ / "a", dev_ / "b"), std::errc::file_exists);
  EXPECT_EQ(read_file(dev_ / "a"), "a");
  EXPECT_EQ(read_file(dev_ / "b"), "bb");
  // A false error code means success: the target is free, so the file moves and its old name
  // disappears.
  EXPECT_FALSE(platform::rename_no_replace(dev_ / "a", dev_ / "c"));
  EXPECT_EQ(read_file(dev_ / "c"), "a");
  EXPECT_FALSE(fs::exists(dev_ / "a"));
}

TEST_F(StagingTest, DeviceIdMustBeOnePlainFolderName) {
  // The explicit length 3 keeps the embedded NUL; without it the string would end after the first
  // letter.
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
                         std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    auto ds = open_staging_db(sync_, id);
    ASSERT_FALSE(ds);
    EXPECT_NE(ds.error().find("must be one plain path segment"), std::string::npos) << ds.error();
    // The id must be refused before any folder is made. The second check covers ../escape, which
    // would resolve to a sibling of the sync folder.
    EXPECT_FALSE(fs::exists(sync_));
    EXPECT_FALSE(fs::exists(home_.dir() / "escape"));
  }
}

TEST_F(StagingTest, PeerDatabasesByVersionAndKind) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    enum { Opened, Refused, Failed } want;
    // Its use depends on the wanted result: part of the message for Refused, a format string for
    // the whole error for Failed, and unused for Opened.
    std::string text;
  };
  // Versions 4 to 6 are accepted, so 3 and 7 test just outside both ends. Version 0 alone does not
  // decide: with the tables of version 6 the file opens, without them it is refused.
  const Case cases[] = {
      {"current", [](const fs::path& p) { make_db(p); }, Case::Opened, ""},
      {"version 3", [](const fs::path& p) { make_db(p), sql(p, "PRAGMA user_version = 3"); }, Case::Refused,
       "Database has version 3 while the supported versions are 4..=6"},
      {"version 7", [](const fs::path& p) { make_db(p), sql(p, "PRAGMA user_version = 7"); }, Case::Refused,
       "Database has version 7 while the supported versions are 4..=6"},
      {"version 0, tables of 6", [](const fs::path& p) { make_db(p), sql(p, "PRAGMA user_version = 0"); },
       Case::Opened, ""},
      {"no tables", [](const fs::path& p) { sql(p, "CREATE TABLE other(x)"); }, Case::Refused,
       "Database has version 0 while"},
      {"not SQLite", [](const fs::path& p) { write_bytes(p, 4096, 'z'); }, Case::Failed,
       "Failed to open remote db {}: InternalError({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table names the file, 0.db, 1.db and so on, so no case sees another's
    // database. The loop must iterate by reference for this subtraction to work.
    fs::path p = sync_ / "peer" / fmt::format("{}.db", &c - cases);
    fs::create_directories(p.parent_path());
    c.make(p);
    // Taken after the setup has closed the file and before the peer open, as the baseline for the
    // comparison at the end.
    std::string bytes = read_file(p);
    PeerOpen r = open_peer_db(p);
    switch (c.want) {
      case Case::Opened: {
        ASSERT_TRUE(std::holds_alternative<datastore::Datastore>(r));
        auto& ds = std::get<datastore::Datastore>(r);
        auto buckets = ds.get_buckets();
        ASSERT_TRUE(buckets) << buckets.error().debug_string();
        EXPECT_EQ(buckets->count("editor"), 1u);
        // Closed before the bytes and sidecars are checked, so the checks also cover what closing
        // might write.
        ds.close();
        break;
      }
      case Case::Refused:
        ASSERT_TRUE(std::holds_alternative<PeerRefused>(r));
        EXPECT_NE(std::get<PeerRefused>(r).message.find(c.text), std::string::npos) << std::get<PeerRefused>(r).message;
        break;
      case Case::Failed:
        ASSERT_TRUE(std::holds_alternative<PeerFailed>(r));
        // The format string comes from the table at run time, hence fmt::runtime. Its two
        // placeholders take the path and the quoted inner message.
        EXPECT_EQ(std::get<PeerFailed>(r).error,
                  fmt::format(fmt::runtime(c.text), p.string(),
                              models::debug_quoted("user_version read failed for " + p.string() + ": file is not a database")));
        break;
    }
    // Applies to all three results: even a successful open may not change the file, for instance
    // by storing a version in the one marked 0.
    EXPECT_EQ(read_file(p), bytes);
    EXPECT_FALSE(fs::exists(p.string() + "-wal"));
    EXPECT_FALSE(fs::exists(p.string() + "-shm"));
  }
}

TEST_F(StagingTest, SummaryOfAWalDatabaseCreatesNoSidecars) {
  fs::path p = sync_ / "dev-b" / "sync.db";
  make_db(p, 3);
  // WAL mode is recorded in the database file itself, so it persists after this connection closes.
  // Closing the last connection normally removes the sidecars, and the next assertion makes sure
  // of that before the summary runs.
  sql(p, "PRAGMA journal_mode = WAL");
  ASSERT_FALSE(fs::exists(p.string() + "-wal"));
  auto s = summarize_peer_db(p);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->bucket_count, 1u);
  EXPECT_EQ(s->event_count, 3);
  EXPECT_EQ(s->hostname, "laptop");
  // The newest time is the end of the last event, 10 + 5 = 15, not its start.
  EXPECT_EQ(s->newest, at(15));
  EXPECT_FALSE(fs::exists(p.string() + "-wal"));
  EXPECT_FALSE(fs::exists(p.string() + "-shm"));

  auto missing = summarize_peer_db(sync_ / "none.db");
  ASSERT_FALSE(missing);
  // rfind with position 0 can only match at the beginning, so this tests for a prefix.
  EXPECT_EQ(missing.error().rfind("failed to open ", 0), 0u) << missing.error();
  // SQLite does not read the header until the first query, so junk gets past the open and fails at
  // the schema query, unlike the missing file above.
  write_bytes(sync_ / "junk.db", 100);
  auto junk = summarize_peer_db(sync_ / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("schema query failed on ", 0), 0u) << junk.error();
}

}  // namespace
}  // namespace hl::sync
