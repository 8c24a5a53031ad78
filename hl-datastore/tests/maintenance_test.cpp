// Bucket maintenance: the overlap sweep, the test-bucket merge, rename and host-name migration.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "datacare_fixture.h"
#include "maintenance.h"

namespace hl::datastore {
namespace {

using test::StoreFixture;

// The rule the sweep must implement, pair by pair.
bool overlap(const MergeRow& a, const MergeRow& b) {
  // A row counts as a span when its end lies after its start; zero and negative lengths both count
  // as instants, so {5, 2} is handled like {5, 5}.
  bool a_span = a.endtime > a.starttime, b_span = b.endtime > b.starttime;
  // Both comparisons are strict, so touching spans stay apart: for {0, 10} and {10, 20} the test
  // 10 < 10 fails.
  if (a_span && b_span) return a.starttime < b.endtime && b.starttime < a.endtime;
  if (!a_span && !b_span) return false;
  const MergeRow& span = a_span ? a : b;
  const MergeRow& instant = a_span ? b : a;
  // The instant must lie strictly inside the span, and its end time plays no part. With span {0,
  // 10}, {5, 2} overlaps because 0 < 5 < 10, while an instant at 0 or at 10 does not.
  return span.starttime < instant.starttime && instant.starttime < span.endtime;
}

// Ids are handed out before the sort, so they record the generation order. The stable sort then
// leaves rows with equal starts in that order, which makes a failing round repeatable.
std::vector<MergeRow> sorted(std::vector<MergeRow> rows) {
  for (size_t i = 0; i < rows.size(); ++i) rows[i].id = static_cast<int64_t>(i + 1);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MergeRow& a, const MergeRow& b) { return a.starttime < b.starttime; });
  return rows;
}

TEST(OverlapSweep, NamedCases) {
  struct Case {
    const char* name;
    std::vector<MergeRow> rows;  // (id, start, end) in start order
    std::vector<bool> flagged;
  };
  // The flags are matched to the rows by position. In the last case row 1 ends at 100, past the
  // end of row 2, so a sweep that compared neighbours alone would miss that row 3 at 30 still lies
  // inside it.
  const std::vector<Case> cases = {
      {"apart", {{1, 0, 10}, {2, 20, 30}}, {false, false}},
      {"touching", {{1, 0, 10}, {2, 10, 20}}, {false, false}},
      {"same span", {{1, 0, 10}, {2, 0, 10}}, {true, true}},
      {"nested", {{1, 0, 100}, {2, 10, 20}, {3, 200, 300}}, {true, true, false}},
      {"instant at the same instant", {{1, 5, 5}, {2, 5, 5}}, {false, false}},
      {"instant inside a span", {{1, 0, 10}, {2, 5, 5}}, {true, true}},
      {"instant where a span starts", {{1, 5, 5}, {2, 5, 10}}, {false, false}},
      {"instant where a span ends", {{1, 0, 5}, {2, 5, 5}}, {false, false}},
      {"negative length inside a span", {{1, 0, 10}, {2, 5, 2}}, {true, true}},
      {"a long row outlives later ones", {{1, 0, 100}, {2, 10, 20}, {3, 30, 40}, {4, 150, 160}},
       {true, true, true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(mark_overlapping_events(c.rows), c.flagged) << c.name;
}

TEST(OverlapSweep, AgreesWithThePairwiseRuleOnRandomRows) {
  // The fixed seed gives the same rows on each run with the same build, so a reported round number
  // can be reproduced.
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    // Between 0 and 8 rows, so the empty list is covered too.
    std::vector<MergeRow> rows(rng() % 9);
    for (MergeRow& r : rows) {
      // Starts come from 0 to 11, a range narrow enough to make equal starts and touching edges
      // common.
      r.starttime = rng() % 12;
      int kind = static_cast<int>(rng() % 4);
      // One kind in four is an instant, one has length -1, and the other two are spans of length 1
      // to 6.
      r.endtime = kind == 0 ? r.starttime : kind == 1 ? r.starttime - 1 : r.starttime + 1 + rng() % 6;
    }
    rows = sorted(rows);
    // The expectation is worked out by comparing every ordered pair, which is slow but follows the
    // rule directly. Skipping i == j matters because a span meets the overlap test against itself.
    std::vector<bool> expected(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = 0; j < rows.size(); ++j)
        if (i != j && overlap(rows[i], rows[j])) expected[i] = true;
    ASSERT_EQ(mark_overlapping_events(rows), expected) << "round " << round;
  }
}

// Nanoseconds in one second. The events added below take a start and a duration in this unit, not
// a start and an end.
constexpr int64_t kSec = 1'000'000'000;
const std::string kTest = "hl-watcher-android-test";
const std::string kTarget = "hl-watcher-android";

TEST(MergeAndroidTestBuckets, WithoutTestBucketsNothingChanges) {
  StoreFixture f;
  f.add_bucket("other");
  // The result counts buckets, not events, and finding no test bucket is a success with 0 rather
  // than an error.
  auto merged = merge_android_test_buckets(*f.store, f.conn);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, 0);
  EXPECT_EQ(f.store->buckets().size(), 1u);
}

TEST(MergeAndroidTestBuckets, ATestBucketWithoutPartnerIsRenamedInPlace) {
  StoreFixture f;
  f.add_bucket(kTest + "-phone");
  f.add_event(kTest + "-phone", 0, kSec);
  // The row id is copied out before the merge, since the entry under the old name is gone
  // afterwards.
  int64_t bid = *f.store->find_bucket(kTest + "-phone")->bid;
  auto merged = merge_android_test_buckets(*f.store, f.conn);
  ASSERT_TRUE(merged) << merged.error().debug_string();
  EXPECT_EQ(*merged, 1);
  // The text after the test name is carried over, so "-phone" ends up on the target name. The same
  // row id shows that the bucket row was renamed, so its events can keep pointing at it.
  const Bucket* renamed = f.store->find_bucket(kTarget + "-phone");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->bid, bid);
  EXPECT_EQ(renamed->type, "test");
  EXPECT_EQ(f.store->find_bucket(kTest + "-phone"), nullptr);
}

TEST(MergeAndroidTestBuckets, MovesEventsThatOverlapNothingAndKeepsTheRest) {
  StoreFixture f;
  f.add_bucket(kTarget);
  f.add_bucket(kTest);
  // The target's one event covers seconds 100 to 200, and the four test events below are placed
  // around that span.
  f.add_event(kTarget, 100 * kSec, 100 * kSec);
  f.add_event(kTest, 0, 50 * kSec);                 // apart: moves
  f.add_event(kTest, 50 * kSec, 50 * kSec);         // touches the target event: moves
  int64_t same = f.add_event(kTest, 100 * kSec, 100 * kSec);  // same span as the target's: stays
  f.add_event(kTest, 300 * kSec, 0);                // an instant apart: moves
  auto merged = merge_android_test_buckets(*f.store, f.conn);
  ASSERT_TRUE(merged) << merged.error().debug_string();
  EXPECT_EQ(*merged, 0);  // partly merged buckets do not count
  int64_t test_bid = *f.store->find_bucket(kTest)->bid;
  int64_t target_bid = *f.store->find_bucket(kTarget)->bid;
  // One original event plus the three that moved make 4. The event that stays behind is recognised
  // by its id, because its times equal those of the target's event.
  EXPECT_EQ(f.query_int("SELECT count(*) FROM events WHERE bucketrow = " + std::to_string(target_bid)), 4);
  EXPECT_EQ(f.query_int("SELECT id FROM events WHERE bucketrow = " + std::to_string(test_bid)), same);
  // The cache was reloaded: the target's bounds now cover the moved events.
  EXPECT_EQ(f.store->find_bucket(kTarget)->metadata.start, models::DateTime::from_parts(0, 0));
}

TEST(MergeAndroidTestBuckets, MovesInBatchesAndDeletesTheEmptiedBucket) {
  StoreFixture f;
  f.add_bucket(kTarget);
  f.add_bucket(kTest);
  std::vector<models::Event> events;
  // Half-second events start one second apart and the target is empty, so nothing overlaps and the
  // whole bucket can move. A count of 1001 leaves a short last batch for round batch sizes such as
  // 100 or 500.
  for (int i = 0; i < 1001; ++i) events.push_back(test::make_event(i * kSec, kSec / 2));
  ASSERT_TRUE(f.store->insert_events(f.conn, kTest, events));
  auto merged = merge_android_test_buckets(*f.store, f.conn);
  ASSERT_TRUE(merged) << merged.error().debug_string();
  EXPECT_EQ(*merged, 1);
  EXPECT_EQ(f.store->find_bucket(kTest), nullptr);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM events"), 1001);
  // The lookup above shows that the cache entry is gone; this count shows that the database row
  // went with it.
  EXPECT_EQ(f.query_int("SELECT count(*) FROM buckets"), 1);
}

TEST(RenameBucket, MovesTheCacheEntryOrRefuses) {
  StoreFixture f;
  f.add_bucket("a");
  f.add_bucket("b");
  int64_t bid = *f.store->find_bucket("a")->bid;

  // Renaming a bucket to its own name is refused like any other name already taken, not accepted
  // as a change of nothing.
  auto self = rename_bucket(*f.store, f.conn, "a", "a");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), DatastoreError::bucket_already_exists("a"));
  EXPECT_EQ(rename_bucket(*f.store, f.conn, "missing", "c").error(), DatastoreError::no_such_bucket("missing"));

  ASSERT_TRUE(rename_bucket(*f.store, f.conn, "a", "c"));
  ASSERT_NE(f.store->find_bucket("c"), nullptr);
  // The row id is kept while the id stored inside the cached bucket changes with the key, so both
  // have to be updated together.
  EXPECT_EQ(f.store->find_bucket("c")->bid, bid);
  EXPECT_EQ(f.store->find_bucket("c")->id, "c");
  EXPECT_EQ(f.store->find_bucket("a"), nullptr);

  // A cached bucket whose row is gone: NoSuchBucket, cache unchanged.
  f.exec("DELETE FROM buckets WHERE name = 'b'");
  // The row was deleted behind the store's back and the cache still lists "b", so the error has to
  // come from the database step. The cache may therefore change only after that step succeeds.
  EXPECT_EQ(rename_bucket(*f.store, f.conn, "b", "d").error(), DatastoreError::no_such_bucket("b"));
  EXPECT_NE(f.store->find_bucket("b"), nullptr);
  EXPECT_EQ(f.store->find_bucket("d"), nullptr);
}

TEST(MigrateHostname, ChangesOnlyTheTwoSpellings) {
  StoreFixture f;
  // The first element spells out std::pair so that the type of the list can be deduced; the braced
  // elements after it then convert to that type.
  for (auto [id, host] : {std::pair{"a", "unknown"}, {"b", "Unknown"}, {"c", "UNKNOWN"}, {"d", "laptop"}}) {
    Bucket b = test::make_bucket(id);
    b.hostname = host;
    ASSERT_TRUE(f.store->create_bucket(f.conn, b));
  }
  auto changed = migrate_hostname(*f.store, f.conn, "desk");
  ASSERT_TRUE(changed);
  // The comparison is exact: "unknown" and "Unknown" match, "UNKNOWN" does not. A second run finds
  // neither spelling left and reports 0, so the migration can be repeated.
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(f.store->find_bucket("a")->hostname, "desk");
  EXPECT_EQ(f.store->find_bucket("b")->hostname, "desk");
  EXPECT_EQ(f.store->find_bucket("c")->hostname, "UNKNOWN");
  auto again = migrate_hostname(*f.store, f.conn, "desk");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace hl::datastore
