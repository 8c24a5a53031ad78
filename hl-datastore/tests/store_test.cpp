// SqlStore on a private in-memory database: buckets, range reads, heartbeats, key-value rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <limits>

#include "datacare_fixture.h"
#include "hl/datastore/datastore.h"
#include "sql_store.h"
#include "test_util.h"

namespace hl::datastore {
namespace {

using models::DateTime;
using test::kSec;
using test::make_bucket;
using test::make_event;
using test::query_int;

// Exercises SqlStore directly, without the worker, on an in-memory SQLite connection that is set
// up anew for each StoreTest. SetUp opens the connection, runs migrate_schema on it, builds the
// store from the result and creates bucket "a"; read and insert then wrap get_events and
// insert_events, turning an error into a test failure plus a fallback value. The tests compare
// three views of one state: what the store answers, what its bucket cache holds (find_bucket), and
// what the rows say through SQL on the same connection. Times are nanoseconds since the Unix
// epoch, with kSec for whole seconds. The closing test uses a file and the Datastore handle
// instead, because it needs a database that is opened a second time.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests use conn and *store
  // without checking them first.
  void SetUp() override {
    // An in-memory database belongs to the one connection that opened it and ends with it, so the
    // schema step, the store and the raw SQL of the tests must share conn.
    auto c = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    conn = std::move(*c);
    auto s = migrate_schema(conn, true);
    ASSERT_TRUE(s.has_value()) << s.error().debug_string();
    store.emplace(std::move(*s));
    // Bucket "a" takes row id 1 in the fresh database; the expected row ids 2 and 3 further down
    // count on that.
    ASSERT_TRUE(store->create_bucket(conn, make_bucket("a")).has_value());
  }

  // Reads a range of one bucket; a missing lo or hi leaves that side open. An error is recorded as
  // a test failure and answered with an empty list, so tests that expect an error call get_events
  // themselves.
  std::vector<Event> read(std::optional<int64_t> lo, std::optional<int64_t> hi, std::optional<uint64_t> limit = {},
                          EventReadMode mode = EventReadMode::Clipped, const std::string& bucket = "a") {
    auto at = [](std::optional<int64_t> ns) -> std::optional<DateTime> {
      if (!ns) return std::nullopt;
      return DateTime::from_unix_nanos(*ns);
    };
    auto r = store->get_events(conn, bucket, at(lo), at(hi), limit, mode);
    EXPECT_TRUE(r.has_value()) << r.error().debug_string();
    return r.value_or(std::vector<Event>{});
  }

  // Stores one event without an id and returns the id the store gave it, or -1 after recording a
  // failure.
  int64_t insert(int64_t start, int64_t dur, models::Json data = {{"k", "v"}}, const std::string& bucket = "a") {
    auto r = store->insert_events(conn, bucket, {make_event(start, dur, std::move(data))});
    EXPECT_TRUE(r.has_value()) << r.error().debug_string();
    return r ? *r->front().id : -1;
  }

  // Declared before store, so the store is destroyed first, while its connection still exists.
  sqlite::Connection conn;
  // Optional because a SqlStore is built from the result of the schema step, which exists only
  // once SetUp has opened the connection.
  std::optional<SqlStore> store;
};

// Both ends of a range count as inside it, so events that merely touch [10, 20] are found. The
// order is latest start first; equal starts go by the earlier end, then by the lower id.
TEST_F(StoreTest, RangeReadIsClosedClippedAndOrdered) {
  int64_t touching_start = insert(5, 5);     // [5, 10] ends at the range start
  int64_t touching_end = insert(20, 10);     // [20, 30] starts at the range end
  int64_t inside_long = insert(12, 6);       // [12, 18]
  int64_t inside_short = insert(12, 2);      // [12, 14]
  int64_t twin = insert(12, 2);              // same start and end, higher id
  insert(31, 5);                             // outside
  auto events = read(10, 20);
  ASSERT_EQ(events.size(), 5u);
  std::vector<int64_t> ids;
  for (auto& e : events) ids.push_back(*e.id);
  // Starts run 20, 12, 12, 12, 5. Of the three at 12, those ending at 14 come before the one
  // ending at 18, and the twin follows the event inserted before it.
  EXPECT_EQ(ids, (std::vector<int64_t>{touching_end, inside_short, twin, inside_long, touching_start}));
  // Clipping cuts [20, 30] down to [20, 20] and [5, 10] down to [10, 10]: both stay in the answer
  // with zero length.
  EXPECT_EQ(events.front().timestamp, DateTime::from_unix_nanos(20));
  EXPECT_TRUE(events.front().duration.is_zero());
  EXPECT_EQ(events.back().timestamp, DateTime::from_unix_nanos(10));
  EXPECT_TRUE(events.back().duration.is_zero());

  // Unclipped picks the same events by range but returns them as stored, so the first keeps its 10
  // ns and the last its start at 5.
  auto whole = read(10, 20, std::nullopt, EventReadMode::Unclipped);
  EXPECT_EQ(whole.front().duration, models::Duration::from_nanos(10));
  EXPECT_EQ(whole.back().timestamp, DateTime::from_unix_nanos(5));

  // A limit of 0 is a real limit and gives nothing; a limit that is not set gives everything in
  // range.
  EXPECT_TRUE(read(10, 20, 0).empty());
  EXPECT_EQ(read(10, 20, 2).size(), 2u);
  EXPECT_EQ(read(std::nullopt, std::nullopt).size(), 6u);
  // The count uses the same closed bounds as the read: five of the six events, without [31, 36].
  EXPECT_EQ(*store->get_event_count(conn, "a", DateTime::from_unix_nanos(10), DateTime::from_unix_nanos(20)), 5);
}

TEST_F(StoreTest, ReversedAndUnreachableRangesAnswerNothing) {
  // This event covers [10, 20], so it would be found if a reversed range were silently put the
  // right way round.
  insert(10, 10);
  test::LogCapture logs;
  EXPECT_TRUE(read(20, 10).empty());
  EXPECT_TRUE(logs.contains("Starttime in event query was lower than endtime!"));
  EXPECT_EQ(*store->get_event_count(conn, "a", DateTime::from_unix_nanos(20), DateTime::from_unix_nanos(10)), 0);
  EXPECT_TRUE(logs.contains("Endtime in event count query was lower than starttime!"));
  // 10,445,328,000 s is about 1.04e19 ns, beyond the int64 maximum of about 9.22e18, so no stored
  // nanosecond time can reach this start. The read answers with an empty list, not an error.
  auto far = DateTime::from_parts(10'445'328'000, 0);  // year 2301
  EXPECT_TRUE(store->get_events(conn, "a", far, std::nullopt, std::nullopt, EventReadMode::Clipped)->empty());
  // A bucket that does not exist is an error, unlike a range that holds no events.
  EXPECT_EQ(store->get_events(conn, "nope", std::nullopt, std::nullopt, std::nullopt, EventReadMode::Clipped)
                .error()
                .kind(),
            DatastoreError::Kind::NoSuchBucket);
}

TEST_F(StoreTest, UnreadableRowsSkippedOrRefusedByMode) {
  insert(10, 10);
  int64_t bad = insert(30, 10);
  // Plain SQL goes round insert_events, so the row can hold '[]': well-formed JSON, but an array
  // where the events here carry an object.
  ASSERT_TRUE(conn.execute_batch(fmt::format("UPDATE events SET data = '[]' WHERE id = {}", bad)).has_value());
  test::LogCapture logs;
  // Clipped and Unclipped drop the bad row, log it and still return the good one.
  EXPECT_EQ(read(std::nullopt, std::nullopt).size(), 1u);
  EXPECT_TRUE(logs.contains("Corrupt event in bucket a: "));
  EXPECT_EQ(read(std::nullopt, std::nullopt, {}, EventReadMode::Unclipped).size(), 1u);
  // Strict gives up the whole read because of one bad row, although the other row is readable.
  auto strict = store->get_events(conn, "a", std::nullopt, std::nullopt, std::nullopt, EventReadMode::Strict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), DatastoreError::Kind::CorruptEvent);
  EXPECT_TRUE(strict.error().text().starts_with("Corrupt event in bucket a: "));
}

TEST_F(StoreTest, BucketsCreateDeleteAndBounds) {
  // The second "a" has another type, so the check of the type below shows that a refused create
  // leaves the cached bucket as it was.
  auto dup = store->create_bucket(conn, make_bucket("a", "other"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), DatastoreError::bucket_already_exists("a"));
  EXPECT_EQ(store->find_bucket("a")->type, "test");

  Bucket with_bad = make_bucket("late");
  // The first event is valid and the second is not. The create must fail as a whole, leaving the
  // bucket neither in the cache nor in the table.
  with_bad.events = std::vector<Event>{make_event(0, kSec), make_event(0, 0)};
  // Set by hand because make_event takes int64 nanoseconds, which cannot express this time.
  with_bad.events->back().timestamp = DateTime::from_parts(10'445'328'000, 0);  // year 2301
  auto r = store->create_bucket(conn, with_bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DatastoreError::Kind::InvalidEvent);
  EXPECT_EQ(store->find_bucket("late"), nullptr);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM buckets WHERE name = 'late'"), 0);

  // The events cover [100, 150] and [300, 350], so the cached bounds become 100 and 350.
  int64_t first = insert(100, 50);
  int64_t last = insert(300, 50);
  EXPECT_EQ(store->find_bucket("a")->metadata.start, DateTime::from_unix_nanos(100));
  EXPECT_EQ(store->find_bucket("a")->metadata.end, DateTime::from_unix_nanos(350));
  // Id 999 belongs to no event and is passed over without an error. Removing the later event moves
  // the end back from 350 to 150, the end of the one that remains.
  ASSERT_TRUE(store->delete_events_by_id(conn, "a", {last, 999}).has_value());
  EXPECT_EQ(store->find_bucket("a")->metadata.end, DateTime::from_unix_nanos(150));
  ASSERT_TRUE(store->delete_events_by_id(conn, "a", {first}).has_value());
  // Without events the bounds are unset rather than zero, since zero would be a valid time.
  EXPECT_FALSE(store->find_bucket("a")->metadata.start.has_value());
  EXPECT_FALSE(store->find_bucket("a")->metadata.end.has_value());

  // Gives the bucket a row again, so that the count below shows delete_bucket removing the events
  // along with the bucket.
  insert(1, 1);
  ASSERT_TRUE(store->delete_bucket(conn, "a").has_value());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(store->find_bucket("a"), nullptr);

  // The reloaded cache agrees with the rows.
  ASSERT_TRUE(store->create_bucket(conn, make_bucket("b")).has_value());
  ASSERT_TRUE(store->create_bucket(conn, make_bucket("c")).has_value());
  insert(7, 3, {{"k", "v"}}, "b");
  // The ids are copied out before the reload, so the values from before can be compared with those
  // found after it.
  auto bid = store->find_bucket("b")->bid;
  auto c_bid = store->find_bucket("c")->bid;
  // Reads the buckets from the database again; the checks below compare the cache with what it
  // held before.
  ASSERT_TRUE(store->get_stored_buckets(conn).has_value());
  EXPECT_EQ(store->find_bucket("b")->bid, bid);
  EXPECT_EQ(store->find_bucket("b")->metadata.end, DateTime::from_unix_nanos(10));
  EXPECT_EQ(store->find_bucket("b")->created, make_bucket("b").created);
  // Two buckets whose row ids are 2 and 3 (bucket a had 1): count, highest id and names differ.
  ASSERT_EQ(c_bid, 3);
  EXPECT_EQ(store->signature(), (BucketSignature{2, 3, "b\nc"}));
}

// Event ids are shared by all buckets of the database, so an id sent for bucket "a" may already
// name a row of "b". The store then gives the incoming event a new id and leaves the other
// bucket's row alone.
TEST_F(StoreTest, AnIdOfAnotherBucketsEventIsNotTakenOver) {
  ASSERT_TRUE(store->create_bucket(conn, make_bucket("b")).has_value());
  int64_t theirs = insert(100, 10, {{"owner", "b"}}, "b");
  Event incoming = make_event(500, 10, {{"owner", "a"}});
  incoming.id = theirs;
  auto stored = store->insert_events(conn, "a", {incoming});
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(*stored->front().id, theirs);
  auto b_events = read(std::nullopt, std::nullopt, {}, EventReadMode::Unclipped, "b");
  ASSERT_EQ(b_events.size(), 1u);
  EXPECT_EQ(*b_events[0].id, theirs);
  EXPECT_EQ(b_events[0].data, (models::Json{{"owner", "b"}}));
  // The incoming event was stored in "a", under its new id, not dropped.
  EXPECT_EQ(read(std::nullopt, std::nullopt).size(), 1u);

  // An id of this bucket's own row replaces that row.
  Event replace = make_event(600, 10, {{"owner", "a2"}});
  replace.id = stored->front().id;
  ASSERT_TRUE(store->insert_events(conn, "a", {replace}).has_value());
  auto a_events = read(std::nullopt, std::nullopt);
  // Still one event: the row at 500 was replaced by the one at 600, not joined by it.
  ASSERT_EQ(a_events.size(), 1u);
  EXPECT_EQ(a_events[0].data, (models::Json{{"owner", "a2"}}));
}

// A heartbeat extends the last event when its data is equal and it starts within the pulse time of
// that event's end; otherwise it starts a new event. The cache belongs to the caller and is passed
// to each call, which lets the test look into it.
TEST_F(StoreTest, HeartbeatsMergeThroughTheLastHeartbeatCache) {
  LastHeartbeatCache cache;
  // Sends a zero-length heartbeat at start_s seconds with a pulse time of 5 s.
  auto hb = [&](int64_t start_s, models::Json data = {{"app", "x"}}) {
    auto r = store->heartbeat(conn, "a", make_event(start_s * kSec, 0, std::move(data)), cache, 5.0);
    EXPECT_TRUE(r.has_value()) << r.error().debug_string();
    return r.value_or(Event{});
  };
  Event first = hb(100);
  EXPECT_FALSE(cache["a"].has_value());  // the first insert leaves the entry empty
  // 103 s is 3 s after the event at 100 s, within the pulse time, so that event now lasts 3 s.
  Event merged = hb(103);
  EXPECT_EQ(merged.id, first.id);
  EXPECT_EQ(merged.duration, models::Duration::from_secs(3));
  ASSERT_TRUE(cache["a"].has_value());

  // The next merge trusts the cache: a row changed behind its back is not read again.
  ASSERT_TRUE(conn.execute_batch("UPDATE events SET data = '{\"app\":\"changed\"}'").has_value());
  // The row now says "changed", so a read of it would find other data and start a new event. From
  // the cache the data still matches, and 106 s is 3 s after the cached end at 103 s, although 6 s
  // after the start.
  Event again = hb(106);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.duration, models::Duration::from_secs(6));

  // Other data starts a new event even within the pulse time; the heartbeat at 110 s then merges
  // into this one, which leaves two rows.
  Event other = hb(107, {{"app", "y"}});
  EXPECT_NE(other.id, first.id);
  Event next = hb(110, {{"app", "y"}});
  EXPECT_EQ(next.id, other.id);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM events"), 2);
  EXPECT_EQ(store->find_bucket("a")->metadata.end, DateTime::from_unix_nanos(110 * kSec));

  // A time that does not fit the stored nanoseconds is refused for a heartbeat as it is for an
  // insert.
  Event late = make_event(0, 0, {{"app", "y"}});
  late.timestamp = DateTime::from_parts(10'445'328'000, 0);
  auto refused = store->heartbeat(conn, "a", late, cache, 1);
  EXPECT_EQ(refused.error().kind(), DatastoreError::Kind::InvalidEvent);
}

TEST_F(StoreTest, KeyValueRows) {
  EXPECT_EQ(store->get_value(conn, "settings.x").error(), DatastoreError::no_such_key("settings.x"));
  ASSERT_TRUE(store->insert_value(conn, "settings.x", "1").has_value());
  // A second write to the same key overwrites the value; the row count below stays at 1.
  ASSERT_TRUE(store->insert_value(conn, "settings.x", "2").has_value());
  EXPECT_EQ(*store->get_value(conn, "settings.x"), "2");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM key_value"), 1);
  // 1,700,000,000 is a Unix time in seconds in November 2023, so a time left at zero would fail
  // here.
  EXPECT_GE(query_int(conn, "SELECT last_modified FROM key_value"), 1'700'000'000);
  // The bare prefix is a key too, since % in a LIKE pattern also matches nothing at all.
  ASSERT_TRUE(store->insert_value(conn, "settings.", "nine").has_value());
  // SQLite's LIKE ignores ASCII case by default, so 'settings.%' alone would also match this key;
  // the expected result leaves it out.
  ASSERT_TRUE(store->insert_value(conn, "Settings.capital", "c").has_value());
  ASSERT_TRUE(store->insert_value(conn, "windows_python_recovery", "done").has_value());
  // Even "%" returns just the keys that start with "settings." in lower case, so the recovery
  // marker stays out of the answer.
  for (const char* pattern : {"settings.%", "%"}) {
    auto kv = store->get_key_values(conn, pattern);
    ASSERT_TRUE(kv.has_value());
    EXPECT_EQ(*kv, (std::map<std::string, std::string>{{"settings.", "nine"}, {"settings.x", "2"}})) << pattern;
  }
  ASSERT_TRUE(store->delete_value(conn, "settings.x").has_value());
  // Deleting a key that is no longer there succeeds.
  ASSERT_TRUE(store->delete_value(conn, "settings.x").has_value());
  EXPECT_FALSE(store->get_value(conn, "settings.x").has_value());
  // A NULL value is put in with plain SQL. Reading it is an internal error, distinct from the
  // answer for a key that does not exist.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO key_value VALUES ('settings.null', NULL, 0)").has_value());
  EXPECT_EQ(store->get_value(conn, "settings.null").error(),
            DatastoreError::internal("Get value query failed for key settings.null"));
}

TEST_F(StoreTest, AValueThatCannotBeBoundFailsTheWriteInsteadOfStoringNull) {
  // Texts beyond SQLite's length limit cannot be bound (SQLITE_TOOBIG).
  sqlite3_limit(conn.raw(), SQLITE_LIMIT_LENGTH, 1000);
  // Twice the limit of 1000 bytes set above, so binding this text fails.
  const std::string big(2000, 'x');
  const std::string too_big = "string or blob too big";

  auto bucket = store->create_bucket(conn, make_bucket(big));
  ASSERT_FALSE(bucket.has_value());
  EXPECT_EQ(bucket.error(), DatastoreError::internal("Failed to execute create_bucket SQL statement: " + too_big));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM buckets"), 1);

  auto value = store->insert_value(conn, "settings.big", big);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), DatastoreError::internal("Failed to insert key-value pair: settings.big: " + too_big));
  // No row at all: a row with NULL would answer with the "Get value query failed" error instead.
  EXPECT_EQ(store->get_value(conn, "settings.big").error(), DatastoreError::no_such_key("settings.big"));

  auto events = store->insert_events(conn, "a", {make_event(0, kSec, {{"title", big}})});
  ASSERT_FALSE(events.has_value());
  // Just the end is compared, because the text before it describes the event.
  EXPECT_TRUE(events.error().text().ends_with(", " + too_big)) << events.error().text();
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM events"), 0);
}

TEST_F(StoreTest, OnlyATakenNameIsBucketAlreadyExists) {
  // An abort raised by a trigger is a constraint error in SQLite, as is a name that breaks a
  // UNIQUE rule. The store has to tell the two apart and pass on the trigger's own message.
  ASSERT_TRUE(conn.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON buckets WHEN NEW.name = 'refused' "
                                 "BEGIN SELECT RAISE(ABORT, 'not this one'); END;")
                  .has_value());
  EXPECT_EQ(store->create_bucket(conn, make_bucket("a")).error(), DatastoreError::bucket_already_exists("a"));
  EXPECT_EQ(store->create_bucket(conn, make_bucket("refused")).error(),
            DatastoreError::internal("Failed to execute create_bucket SQL statement: not this one"));
  EXPECT_EQ(store->find_bucket("refused"), nullptr);
}

}  // namespace
}  // namespace hl::datastore

namespace hl::datastore {
namespace {

// Ids given by clients never take the row id sequence away: ids below 0 and above the largest
// exact JSON integer are refused, whether inserted or sent with a heartbeat; the ids next to
// the bound are kept, and the next event without an id follows them.
TEST_F(StoreTest, GivenIdsThatWouldExhaustTheSequenceAreRefused) {
  struct Case {
    int64_t id;
    bool kept;
  };
  // Values on both sides of each bound: -1 is refused and 0 kept, kMaxGivenEventId is kept and the
  // next id refused, along with both int64 extremes.
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max(), false}, {kMaxGivenEventId + 1, false}, {-1, false},
      {std::numeric_limits<int64_t>::min(), false}, {0, true},                     {kMaxGivenEventId, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Event e = make_event(10 * kSec, kSec, {{"k", "v"}});
    e.id = c.id;
    auto inserted = store->insert_events(conn, "a", {e});
    // A fresh cache for each id, so no last heartbeat carries over from the case before.
    LastHeartbeatCache cache;
    auto beat = store->heartbeat(conn, "a", e, cache, 0.0, false);
    if (c.kept) {
      ASSERT_TRUE(inserted) << inserted.error().debug_string();
      EXPECT_EQ(inserted->front().id, c.id);
      EXPECT_TRUE(beat) << beat.error().debug_string();
    } else {
      ASSERT_FALSE(inserted);
      EXPECT_EQ(inserted.error().kind(), DatastoreError::Kind::InvalidEvent);
      ASSERT_FALSE(beat);
      EXPECT_EQ(beat.error().kind(), DatastoreError::Kind::InvalidEvent);
    }
  }
  // The bound applies to given ids, not to generated ones: after the largest given id the sequence
  // simply goes on. A refused id that had still moved the sequence would show here.
  EXPECT_EQ(insert(20 * kSec, kSec), kMaxGivenEventId + 1);
}

// A database whose sequence a client's id took to its end (before such ids were refused)
// stores events again once opened: the event keeps its data under a new id, and the sequence
// goes back to the largest id, also when the event was deleted.
TEST(EventIdSequence, AnExhaustedSequenceIsRepairedWhenTheDatabaseOpens) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted);
    test::TempDir dir;
    const auto path = dir.path / "sqlite.db";
    {
      // The fixture lives in an inner scope, so its connection is gone before the Datastore opens
      // the same file.
      test::StoreFixture f(path);
      f.add_bucket("a");
      f.add_event("a", 10 * kSec, kSec, {{"n", 1}});
      // 9223372036854775807 is the int64 maximum. An UPDATE of the id does not move SQLite's
      // sequence, so the next statement sets it as well.
      f.exec("UPDATE events SET id = 9223372036854775807");
      f.exec("UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'events'");
      if (deleted) f.exec("DELETE FROM events");
      f.add_bucket("b");
      auto refused = f.store->insert_events(f.conn, "b", {make_event(20 * kSec, kSec, {{"n", 2}})});
      ASSERT_FALSE(refused);  // SQLite's own refusal: "database or disk is full"
    }
    // The repair happens on this open; the same insert that was refused above now succeeds.
    Datastore ds = Datastore::new_with_options(path, {});
    auto stored = ds.insert_events("b", {make_event(20 * kSec, kSec, {{"n", 2}})});
    ASSERT_TRUE(stored) << stored.error().debug_string();
    auto events = ds.get_events("a", {}, {}, {});
    ASSERT_TRUE(events);
    if (deleted) {
      EXPECT_TRUE(events->empty());
      // With no events left the sequence starts over, so the new event gets id 1.
      EXPECT_EQ(stored->front().id, 1);
    } else {
      ASSERT_EQ(events->size(), 1u);
      // The event that held the largest possible id is renumbered to 1, and the new one follows
      // with 2.
      EXPECT_EQ(events->front().id, 1);
      EXPECT_EQ(events->front().data, models::Json({{"n", 1}}));
      EXPECT_EQ(stored->front().id, 2);
    }
    // Closed while dir still exists, since the folder is removed at the end of each round.
    ds.close();
  }
}

}  // namespace
}  // namespace hl::datastore
