// The store's fast paths. Range reads close their index scan at the bucket's longest event:
// rows that grow through the store, through other statements on its connection or through
// another connection stay in view, and rows whose times are not integers are read as before.
// Heartbeat merges may leave their UPDATE waiting: the store writes the first merge into a row
// at once and later ones at the flush, which the worker runs before every other request and
// before each commit.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

#include "hl/datastore/datastore.h"
#include "sql_store.h"
#include "test_util.h"
#include "worker.h"

namespace hl::datastore {
namespace {

using models::DateTime;
using models::Duration;
using test::kSec;
using test::make_bucket;
using test::make_event;
using test::query_int;

// A store on a file with bucket "a".
class StoreFastPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = test::open_rw(dir.file("sqlite.db"));
    auto s = migrate_schema(conn, true);
    ASSERT_TRUE(s.has_value()) << s.error().debug_string();
    store.emplace(std::move(*s));
    ASSERT_TRUE(store->create_bucket(conn, make_bucket("a")).has_value());
  }

  test::TempDir dir;
  sqlite::Connection conn;
  std::optional<SqlStore> store;
};

class ScanBoundsTest : public StoreFastPathTest {
 protected:
  void SetUp() override {
    StoreFastPathTest::SetUp();
    // A long history of 5 s events every 10 s: a read in the middle has much to skip.
    std::vector<Event> events;
    for (int64_t i = 0; i < 1000; ++i) events.push_back(make_event(i * 10 * kSec, 5 * kSec));
    ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
    auto stored = store->insert_events(conn, "a", std::move(events));
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
    first_id = *stored->front().id;
  }

  static DateTime at(int64_t secs) { return DateTime::from_unix_nanos(secs * kSec); }

  // Ids of the events overlapping [lo, hi] seconds.
  std::vector<int64_t> read(int64_t lo, int64_t hi) {
    auto events = store->get_events(conn, "a", at(lo), at(hi), std::nullopt, EventReadMode::Unclipped);
    EXPECT_TRUE(events.has_value());
    std::vector<int64_t> out;
    for (const auto& e : events.value_or(std::vector<Event>{})) out.push_back(*e.id);
    return out;
  }
  int64_t count(int64_t lo, int64_t hi) { return store->get_event_count(conn, "a", at(lo), at(hi)).value_or(-1); }

  // The same, checked against the count.
  std::vector<int64_t> ids(int64_t lo, int64_t hi) {
    auto out = read(lo, hi);
    EXPECT_EQ(count(lo, hi), static_cast<int64_t>(out.size()));
    return out;
  }

  bool contains(const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

  int64_t first_id = 0;
};

TEST_F(ScanBoundsTest, EventsMadeLongerByTheStoreStayInView) {
  EXPECT_EQ(ids(5001, 5002).size(), 1u);  // the event of 5000 s
  auto stored = store->insert_events(conn, "a", {make_event(100 * kSec, 6000 * kSec)});
  ASSERT_TRUE(stored.has_value());
  int64_t long_id = *stored->front().id;
  EXPECT_TRUE(contains(ids(5001, 5002), long_id));
  ASSERT_TRUE(store->replace_last_event(conn, "a", long_id, make_event(100 * kSec, 9000 * kSec)).has_value());
  EXPECT_TRUE(contains(ids(9001, 9002), long_id));
  EXPECT_EQ(ids(9001, 9002).size(), 2u);
}

// Once a change drops the bound, the next reads go without it until they have skipped enough
// to pay for reading it again; each read here is repeated past that point.
TEST_F(ScanBoundsTest, RowsChangedBehindTheStoresBackStayInView) {
  EXPECT_EQ(ids(7001, 7002).size(), 1u);
  // Another statement on the store's own connection.
  ASSERT_TRUE(conn.execute_batch(fmt::format("UPDATE events SET endtime = {} WHERE id = {}", 8000 * kSec, first_id))
                  .has_value());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(contains(ids(7001, 7002), first_id)) << i;

  // Another connection, making an event longer than the bound read meanwhile.
  auto other = test::open_rw(dir.file("sqlite.db"));
  ASSERT_TRUE(
      other.execute_batch(fmt::format("UPDATE events SET endtime = {} WHERE id = {}", 9600 * kSec, first_id + 1))
          .has_value());
  for (int i = 0; i < 4; ++i) {
    auto found = ids(9001, 9002);
    EXPECT_EQ(found.size(), 2u) << i;
    EXPECT_TRUE(contains(found, first_id + 1)) << i;
  }
}

TEST_F(ScanBoundsTest, RowsWithTimesOfAnotherKindAreStillMet) {
  EXPECT_EQ(ids(5001, 5002).size(), 1u);
  // A text end time compares above every integer, so the row overlaps every range after its
  // start; reading it then fails.
  ASSERT_TRUE(conn.execute_batch(fmt::format("UPDATE events SET endtime = 'late' WHERE id = {}", first_id)).has_value());
  for (int i = 0; i < 4; ++i) {
    test::LogCapture logs;
    EXPECT_EQ(read(5001, 5002).size(), 1u) << i;
    EXPECT_TRUE(logs.contains("Corrupt event in bucket a: ")) << i;
    EXPECT_EQ(count(5001, 5002), 2) << i;
  }
}

class DeferredMergeStoreTest : public StoreFastPathTest {
 protected:
  DsResult<Event> hb(int64_t start_s, models::Json data = {{"app", "x"}}) {
    return store->heartbeat(conn, "a", make_event(start_s * kSec, 0, std::move(data)), cache, 5.0, true);
  }
  int64_t stored_end(int64_t id) { return query_int(conn, "SELECT endtime FROM events WHERE id = " + std::to_string(id)); }

  LastHeartbeatCache cache;
};

TEST_F(DeferredMergeStoreTest, LaterMergesIntoARowWaitForTheFlush) {
  int64_t id = *hb(100)->id;
  ASSERT_TRUE(hb(103).has_value());  // the first merge into the row is written at once
  EXPECT_EQ(stored_end(id), 103 * kSec);
  auto waiting = hb(106);
  ASSERT_TRUE(hb(109).has_value());
  EXPECT_EQ(waiting->id, id);
  EXPECT_EQ(waiting->duration, Duration::from_secs(6));
  EXPECT_EQ(stored_end(id), 103 * kSec);
  EXPECT_EQ(store->find_bucket("a")->metadata.end, DateTime::from_unix_nanos(109 * kSec));
  store->flush_merges(conn, cache);
  EXPECT_EQ(stored_end(id), 109 * kSec);

  // A heartbeat that does not merge writes the waiting UPDATE before its own row.
  ASSERT_TRUE(hb(112).has_value());
  ASSERT_TRUE(hb(115).has_value());
  auto other = hb(116, {{"app", "y"}});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->id, id);
  EXPECT_EQ(stored_end(id), 115 * kSec);
}

TEST_F(DeferredMergeStoreTest, FailuresReachTheFirstMergeOrTheLog) {
  int64_t id = *hb(100)->id;
  ASSERT_TRUE(hb(103).has_value());
  store->flush_merges(conn, cache);
  // After a flush the next merge is written at once, so a row that vanished since is
  // reported to that heartbeat.
  ASSERT_TRUE(conn.execute_batch("DELETE FROM events").has_value());
  auto lost = hb(106);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), DatastoreError::internal(
                              "replace_last_event matched 0 rows for event_id " + std::to_string(id) +
                              " - cache/DB inconsistency"));

  // A waiting UPDATE that fails is logged at the flush, and the next heartbeat reads the
  // bucket's newest row again.
  int64_t next = *hb(200)->id;
  ASSERT_TRUE(hb(203).has_value());
  ASSERT_TRUE(hb(206).has_value());
  ASSERT_TRUE(conn.execute_batch("DELETE FROM events").has_value());
  test::LogCapture logs;
  store->flush_merges(conn, cache);
  EXPECT_TRUE(logs.contains("ERROR hl_datastore::datastore Failed to store merged heartbeats of bucket a: "));
  EXPECT_FALSE(cache["a"].has_value());
  auto fresh = hb(209);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->id, next);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM events"), 1);
}

TEST(DeferredMergeWorkerTest, ReadsAndCommitsSeeEveryMerge) {
  test::TempDir dir;
  auto db = dir.file("sqlite.db");
  WorkerTuning tuning;
  tuning.commit_interval = std::chrono::hours(1);
  Datastore ds = spawn_worker_tuned(DatastoreMethod::file(db), {}, tuning);
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  auto merge = [&](int64_t s) { return ds.heartbeat("b", make_event(s * kSec, 0, {{"app", "x"}}), 5).has_value(); };
  for (int64_t s = 0; s <= 10; ++s) ASSERT_TRUE(merge(s));
  auto events = ds.get_events("b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().duration, Duration::from_secs(10));
  for (int64_t s = 11; s <= 20; ++s) ASSERT_TRUE(merge(s));
  EXPECT_EQ(ds.get_event("b", *events->front().id)->duration, Duration::from_secs(20));
  EXPECT_EQ(*ds.get_event_count("b", DateTime::from_unix_nanos(19 * kSec), std::nullopt), 1);
  for (int64_t s = 21; s <= 30; ++s) ASSERT_TRUE(merge(s));
  ASSERT_TRUE(ds.force_commit().has_value());
  EXPECT_EQ(test::committed_count(db, "SELECT max(endtime) FROM events"), 30 * kSec);
  for (int64_t s = 31; s <= 40; ++s) ASSERT_TRUE(merge(s));
  ds.close();
  EXPECT_EQ(test::committed_count(db, "SELECT max(endtime) FROM events"), 40 * kSec);
}

}  // namespace
}  // namespace hl::datastore
