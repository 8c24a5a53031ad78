// The recovery tools: file checks, verified copies and the one-time merge of a source database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "datacare_fixture.h"
#include "hl/datastore/recovery.h"
#include "recovery.h"

namespace hl::datastore {
namespace {

namespace fs = std::filesystem;
using models::Json;
using test::StoreFixture;
using test::read_file;
using test::TempDir;

// Times in these tests are whole nanoseconds since the Unix epoch, and the third argument of
// add_event is a length in the same unit.
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 1'700'000'000 * kSec;

// The unnamed stream is destroyed when the statement ends, so the bytes are flushed and the file
// closed before a caller opens it. Binary mode keeps Windows from altering newline bytes.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }


TEST(QuickCheckFile, TellsHealthyForeignAndDamagedFiles) {
  TempDir dir;
  write_file(dir.path / "empty.db", "");
  // The SQLite header string is 16 bytes with its closing NUL, so these 15 bytes stop one short of
  // it.
  write_file(dir.path / "short.db", std::string("SQLite format 3", 15));
  write_file(dir.path / "random.db", std::string(4096, '\x5a'));
  // None of these counts as an error: the call succeeds and holds false, for a missing file too.
  for (auto name : {"empty.db", "short.db", "random.db", "missing.db"}) {
    auto r = quick_check_file(dir.path / name);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_FALSE(*r) << name;
  }

  fs::path good = dir.path / "good.db";
  {
    StoreFixture f(good);
    f.add_bucket("b");
    // One transaction spares a commit per row. The titles alone come to 200,000 bytes, so the
    // range damaged below (up to byte 32,768) lies well inside the file.
    f.exec("BEGIN");
    for (int i = 0; i < 2000; ++i) f.add_event("b", kT0 + i * kSec, kSec, {{"title", std::string(100, 'x')}});
    f.exec("COMMIT");
  }
  auto ok = quick_check_file(good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);

  // Damage pages in the middle of the file, keeping the header.
  std::string bytes = read_file(good);
  // Bytes 20,480 to 32,767 are overwritten. The start of the file stays intact, so it is still
  // recognised as SQLite and the check has to find the damage deeper in.
  for (size_t i = 4096 * 5; i < 4096 * 8 && i < bytes.size(); ++i) bytes[i] = '\xff';
  fs::path bad = dir.path / "bad.db";
  write_file(bad, bytes);
  auto damaged = quick_check_file(bad);
  // Damage is reported as an error, unlike the plain false given for a file that is no database.
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("quick_check")) << damaged.error();
}

TEST(BackupDatabase, CopiesIntoANewFileOnly) {
  TempDir dir;
  StoreFixture f(dir.path / "src.db");
  f.add_bucket("b");
  f.add_event("b", kT0, kSec);
  fs::path copy = dir.path / "copy.db";
  auto r = recovery::backup_database(f.conn, copy);
  ASSERT_TRUE(r) << r.error();
  StoreFixture reopened(copy);
  EXPECT_EQ(reopened.query_int("SELECT count(*) FROM events"), 1);

  // The first copy now occupies the path, and a second backup must refuse it rather than overwrite
  // it.
  auto again = recovery::backup_database(f.conn, copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Database recovery failed: File exists");
}

// Each test starts with a target holding the bucket "shared" and one event. The source is left for
// the test to build, and the two copy paths are free at the start.
struct RecoverInto : ::testing::Test {
  TempDir dir;
  fs::path target = dir.path / "sqlite.db";
  fs::path source = dir.path / "source.db";
  fs::path copy1 = dir.path / "sqlite.db.recovery-backup-1";
  fs::path copy2 = dir.path / "sqlite.db.recovery-backup-2";

  void SetUp() override {
    // The fixture is local so that its connection is gone before recover_into opens the target by
    // path.
    StoreFixture t(target);
    Bucket kept = test::make_bucket("shared", "target-type");
    ASSERT_TRUE(t.store->create_bucket(t.conn, kept));
    t.add_event("shared", kT0, kSec, {{"a", 1}, {"b", 2}});
  }
  // The stored key is the id behind a fixed prefix, while recover_into takes the bare id. A failed
  // lookup fails the test and also returns false.
  bool has_marker(const std::string& id) {
    auto c = test::open_rw(target);
    auto done = recovery::is_marked_done(c, "windows_recovery:" + id);
    EXPECT_TRUE(done);
    return done && *done;
  }
};

TEST_F(RecoverInto, MergesOnceCountsAndMarks) {
  {
    StoreFixture s(source);
    Bucket fresh = test::make_bucket("fresh", "source-type");
    fresh.data = models::Json{{"k", "v"}};
    ASSERT_TRUE(s.store->create_bucket(s.conn, fresh));
    s.add_event("fresh", kT0, kSec, {{"x", 1}});
    s.add_event("fresh", kT0, kSec, {{"x", 1}});  // repeats the one above
    Bucket shared = test::make_bucket("shared", "source-type");
    ASSERT_TRUE(s.store->create_bucket(s.conn, shared));
    s.add_event("shared", kT0, kSec, {{"b", 2}, {"a", 1}});  // already in the target
    s.add_event("shared", kT0, kSec + 1, {{"a", 1}, {"b", 2}});  // one nanosecond longer: new
  }
  // Read after the source's fixture is closed, so a later difference could only come from the
  // merge.
  std::string source_bytes = read_file(source);

  auto counts = recovery::recover_into(target, source, copy1, "marker.json:local");
  ASSERT_TRUE(counts) << counts.error();
  // One bucket is new ("fresh"). Of the four source events two are added, one in each bucket, and
  // two are dropped as repeats: the second "fresh" row and the "shared" row whose members are
  // merely in another order.
  EXPECT_EQ(*counts, (RecoveryCounts{1, 2, 2}));
  EXPECT_TRUE(fs::exists(copy1));
  EXPECT_TRUE(has_marker("marker.json:local"));
  EXPECT_EQ(read_file(source), source_bytes);

  StoreFixture t(target);
  // A bucket the target already has keeps its own type; a new one brings its type and data from
  // the source.
  EXPECT_EQ(t.store->find_bucket("shared")->type, "target-type");
  EXPECT_EQ(t.store->find_bucket("fresh")->type, "source-type");
  EXPECT_EQ(t.store->find_bucket("fresh")->data, (Json{{"k", "v"}}));
  EXPECT_EQ(t.query_int("SELECT count(*) FROM events"), 3);

  // A second run finds the marker: nothing copied, nothing merged.
  auto second = recovery::recover_into(target, source, copy2, "marker.json:local");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, RecoveryCounts{});
  // A separate path is needed here because copy1 still exists from the first run.
  EXPECT_FALSE(fs::exists(copy2));
}

TEST_F(RecoverInto, SourcesThatCannotBeMergedAreLeftAloneWithoutASafetyCopy) {
  struct Case {
    const char* name;
    const char* damage;  // SQL run on the source
  };
  // The first case spoils the bucket row. The second spoils only the newest event, so a merge that
  // stored the good event before meeting the bad one would be caught.
  const std::vector<Case> cases = {
      {"uninspectable bucket row", "UPDATE buckets SET data = '[1]'"},
      {"unreadable event", "UPDATE events SET data = '[]' WHERE id = (SELECT max(id) FROM events)"},
  };
  for (const Case& c : cases) {
    fs::remove(source);
    {
      StoreFixture s(source);
      s.add_bucket("new-bucket");
      s.add_event("new-bucket", kT0, kSec, {{"n", 1}});
      s.add_event("new-bucket", kT0 + kSec, kSec, {{"n", 2}});
      s.exec(c.damage);
    }
    std::string target_bytes = read_file(target);
    // Two rounds stand for two program starts: with no marker left, the second tries again and
    // must end the same way.
    for (int start = 0; start < 2; ++start) {
      auto counts = recovery::recover_into(target, source, copy1, "m:roaming");
      ASSERT_TRUE(counts) << c.name << ": " << counts.error();
      EXPECT_EQ(*counts, RecoveryCounts{}) << c.name;
      EXPECT_FALSE(fs::exists(copy1)) << c.name;
    }
    EXPECT_FALSE(has_marker("m:roaming")) << c.name;
    EXPECT_EQ(read_file(target), target_bytes) << c.name;
  }
}

TEST_F(RecoverInto, ASourceWithoutDatastoreTablesIsMarkedDone) {
  {
    auto s = sqlite::Connection::open(source.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->execute_batch("CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES ('hi');"));
  }
  // Having nothing to merge is a final answer, so the marker is written, whereas an unreadable
  // source stays unmarked.
  auto counts = recovery::recover_into(target, source, copy1, "plain");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, RecoveryCounts{});
  EXPECT_TRUE(has_marker("plain"));
}

TEST_F(RecoverInto, FailuresLeaveTheTargetAsItWas) {
  auto missing = recovery::recover_into(dir.path / "no-such.db", source, copy1, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Database recovery failed: ")) << missing.error();

  { StoreFixture s(source); }
  // An occupied copy path makes the safety copy fail, which must stop the merge before anything is
  // marked.
  write_file(copy1, "taken");
  auto taken = recovery::recover_into(target, source, copy1, "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Database recovery failed: File exists");
  EXPECT_FALSE(has_marker("x"));
}

TEST(EventDedupKey, IdentityIgnoresRowIdsAndMemberOrder) {
  models::Event a = test::make_event(kT0, kSec, Json::parse(R"({"b":1,"a":{"y":2,"x":1}})"));
  models::Event b = test::make_event(kT0, kSec, Json::parse(R"({"a":{"x":1,"y":2},"b":1})"));
  a.id = 1;
  b.id = 2;
  EXPECT_EQ(*event_dedup_key(a), *event_dedup_key(b));
  // The key holds the data as compact JSON with members sorted at each level, nested objects
  // included.
  EXPECT_EQ(event_dedup_key(a)->data, R"({"a":{"x":1,"y":2},"b":1})");
  b.duration = models::Duration::from_nanos(kSec + 1);
  EXPECT_NE(*event_dedup_key(a), *event_dedup_key(b));
  // About 4.6e18 seconds times 1e9 does not fit in 64-bit nanoseconds, so the key is refused
  // instead of wrapping round.
  b.duration = models::Duration::from_parts(std::numeric_limits<int64_t>::max() / 2, 0);
  EXPECT_EQ(event_dedup_key(b).error(), "duration out of range");
}

}  // namespace
}  // namespace hl::datastore
