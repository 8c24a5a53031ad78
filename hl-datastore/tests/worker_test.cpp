// The worker through the Datastore handle: batched commits, immediate commits and deferred
// replies, close, failures of the request path, and requests that fail part-way.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "hl/datastore/datastore.h"
#include "hl/datastore/schema.h"
#include "datacare_fixture.h"
#include "test_util.h"
#include "worker.h"
#include "worker_fixture.h"

namespace hl::datastore {
namespace {

using namespace std::chrono_literals;
using test::committed_count;
using test::kSec;
using test::make_bucket;
using test::make_event;

// Drives the datastore worker through Datastore handles and checks from outside what has reached
// the file. Requests travel over a queue to the worker's thread, which answers writes from an open
// transaction and commits it later, by rules on count, time and kind of request. Two views are
// therefore compared throughout: the handle's answers, and committed_count, which reads on a
// connection of its own. Most tests set the time rule to an hour with no_time_rule, so that a
// commit can be traced to the one rule under test. Hooks in WorkerTuning make commits fail, roll
// transactions back or fake the free disk space; they share atomics with the test because the
// worker calls them on its own thread.
constexpr const char* kEvents = "SELECT count(*) FROM events";
// What callers read once the worker has ended: this text when the request can no longer be queued,
// the next one when it was queued but not answered. Which of the two appears can depend on timing,
// so some tests accept either.
const std::string kGone = "Failed to send request, datastore worker is gone: SendError";
const std::string kDied = "Failed to receive response, datastore worker died while handling request: RecvError";

// Polls until `sql` on a second connection reads `want`, or a few seconds pass.
bool eventually(const std::filesystem::path& db, const std::string& sql, int64_t want) {
  // 400 rounds of 10 ms are 4 s of waiting, plus the time of the queries.
  for (int i = 0; i < 400; ++i) {
    if (committed_count(db, sql) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(WorkerTest, CommitsAfterMoreThan100Events) {
  Datastore ds = open(no_time_rule());
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  EXPECT_EQ(committed_count(db, "SELECT count(*) FROM buckets"), 1);  // committed before the reply
  for (int i = 0; i < 100; ++i) {
    // Each heartbeat has its own data and the pulse time is 0, so none of them merge and 100
    // events are stored.
    ASSERT_TRUE(ds.heartbeat("b", make_event(i * kSec, 0, {{"n", i}}), 0).has_value());
  }
  // Exactly 100 stored events are not yet enough; the 101st below sets off the commit.
  EXPECT_EQ(committed_count(db, kEvents), 0);
  ASSERT_TRUE(ds.heartbeat("b", make_event(100 * kSec, 0, {{"n", 100}}), 0).has_value());
  // Polled, because the reply may arrive before the batch is committed.
  EXPECT_TRUE(eventually(db, kEvents, 101));
  // A merged heartbeat counts as stored too: 100 merges start the next batch without a commit.
  for (int i = 0; i < 100; ++i) {
    // The data equals that of the event at 100 s and each heartbeat comes 1 s after the last,
    // within the pulse of 5 s, so all 100 merge into that event and its end moves to 200 s.
    ASSERT_TRUE(ds.heartbeat("b", make_event((101 + i) * kSec, 0, {{"n", 100}}), 5));
  }
  // The file still has the end from the first batch, 100 s; close then commits the open batch and
  // with it the end at 200 s.
  EXPECT_EQ(committed_count(db, "SELECT max(endtime) FROM events"), 100 * kSec);
  ds.close();
  EXPECT_EQ(committed_count(db, "SELECT max(endtime) FROM events"), 200 * kSec);
}

TEST_F(WorkerTest, TimeRuleAndAQuietWorkerCommit) {
  WorkerTuning t;
  t.commit_interval = 400ms;
  Datastore ds = open(t);
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  // The check for "not committed yet" runs only if less than half the interval has passed, so a
  // slow machine cannot make it fail.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(ds.heartbeat("b", make_event(0, kSec), 0).has_value());
  if (std::chrono::steady_clock::now() - sent < 200ms) {
    EXPECT_EQ(committed_count(db, kEvents), 0);
  }
  // No further request comes; the transaction still ends at the interval mark.
  EXPECT_TRUE(eventually(db, kEvents, 1));

  // A request served after the interval commits right after its reply.
  ASSERT_TRUE(ds.heartbeat("b", make_event(10 * kSec, kSec, {{"other", 1}}), 0).has_value());
  // Longer than the interval of 400 ms, so the commit is due by now.
  std::this_thread::sleep_for(450ms);
  EXPECT_TRUE(eventually(db, kEvents, 2));
}

TEST_F(WorkerTest, ImmediateCommitsReplyAfterTheCommit) {
  Datastore ds = open(no_time_rule());
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  // The bucket type decides here: heartbeats to a "general.stopwatch" bucket are committed at
  // once.
  ASSERT_TRUE(ds.create_bucket(make_bucket("watch", "general.stopwatch")).has_value());

  ASSERT_TRUE(ds.insert_events("b", {make_event(0, kSec)}).has_value());
  // The insert is answered but still in the open batch, which force_commit then ends before it
  // replies.
  EXPECT_EQ(committed_count(db, kEvents), 0);
  ASSERT_TRUE(ds.force_commit().has_value());
  EXPECT_EQ(committed_count(db, kEvents), 1);

  ASSERT_TRUE(ds.heartbeat("watch", make_event(0, kSec), 0).has_value());
  // Read without polling, since the commit comes before the reply. The next heartbeat goes to an
  // ordinary bucket and stays in the batch, so the count remains 2.
  EXPECT_EQ(committed_count(db, kEvents), 2);
  ASSERT_TRUE(ds.heartbeat("b", make_event(5 * kSec, kSec, {{"x", 1}}), 0).has_value());
  EXPECT_EQ(committed_count(db, kEvents), 2);

  // Deleting a bucket is committed before the reply too: a single bucket is left in the file.
  ASSERT_TRUE(ds.delete_bucket("watch").has_value());
  EXPECT_EQ(committed_count(db, "SELECT count(*) FROM buckets"), 1);
  EXPECT_EQ(ds.get_bucket("watch").error(), DatastoreError::no_such_bucket("watch"));
}

TEST_F(WorkerTest, SetKeyValueFieldInOneCommittedStep) {
  Datastore ds = open(no_time_rule());
  // The stored text before the call and the text expected after it. A missing key, an array and
  // text that is not JSON each give way to a new object; an existing object keeps its other
  // fields, and its keys come out sorted.
  struct Case {
    std::optional<std::string> stored;
    std::string want;
  } cases[] = {
      {std::nullopt, "{\"enabled\":true}"},
      {"[1,2]", "{\"enabled\":true}"},
      {"not json", "{\"enabled\":true}"},
      {"{\"z\":1,\"enabled\":false,\"a\":{\"b\":2}}", "{\"a\":{\"b\":2},\"enabled\":true,\"z\":1}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "settings.k" + std::to_string(n++);
    if (c.stored) {
      ASSERT_TRUE(ds.set_key_value(key, *c.stored).has_value());
    }
    ASSERT_TRUE(ds.set_key_value_field(key, "enabled", true).has_value());
    EXPECT_EQ(*ds.get_key_value(key), c.want);
    // The time rule is off and no commit is forced, so finding the row shows that the call commits
    // by itself.
    EXPECT_EQ(committed_count(db, "SELECT count(*) FROM key_value WHERE key = '" + key + "'"), 1);
  }
  EXPECT_EQ(ds.get_key_value("settings.none").error(), DatastoreError::no_such_key("settings.none"));
  // Deleting a missing key is not an error.
  ASSERT_TRUE(ds.delete_key_value("settings.none").has_value());
  // One key for each case, settings.k0 to settings.k3.
  EXPECT_EQ(ds.get_key_values("settings.%")->size(), 4u);
}

TEST_F(WorkerTest, CloseCommitsCheckpointsAndStopsTheWorker) {
  Datastore ds = open(no_time_rule());
  // A copied handle talks to the same worker, so closing through ds ends it for copy as well.
  Datastore copy = ds;
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  ASSERT_TRUE(ds.insert_events("b", {make_event(0, kSec), make_event(2 * kSec, kSec)}).has_value());
  auto wal = std::filesystem::path(db.string() + "-wal");
  // Commits go to the write-ahead log first, so the log has content before the close.
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  // While another connection has the file open, closing the worker's connection neither
  // checkpoints nor removes the log: only the worker's own checkpoint empties it.
  auto other = test::open_rw(db);
  // SQLite opens a file lazily; this query makes the second connection really take part in the
  // database before the worker closes.
  EXPECT_EQ(test::query_int(other, "SELECT count(*) FROM buckets"), 1);
  {
    test::LogCapture logs;
    ds.close();
    EXPECT_TRUE(logs.contains("Checkpointed WAL on close"));
  }
  EXPECT_EQ(committed_count(db, kEvents), 2);
  ASSERT_TRUE(std::filesystem::exists(wal));
  // The log still exists because the other connection is open, but the checkpoint has moved its
  // content into the database and cut it to zero length.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(test::query_int(other, kEvents), 2);
  EXPECT_EQ(copy.get_buckets().error(), DatastoreError::internal(kGone));
  EXPECT_EQ(ds.force_commit().error(), DatastoreError::internal(kGone));
  test::LogCapture logs;
  ds.close();  // a second close only logs
  EXPECT_TRUE(logs.contains("Error closing database: InternalError(\"" + kGone + "\")"));
}

TEST_F(WorkerTest, DroppingTheLastHandleCommitsAndEnds) {
  // Created before the handle, so it also catches what the worker logs after the handle is gone.
  test::LogCapture logs;
  {
    // No close here: when the last handle goes out of scope the queue ends, which the worker sees
    // as a RecvError.
    Datastore ds = open(no_time_rule());
    ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
    ASSERT_TRUE(ds.insert_events("b", {make_event(0, kSec)}).has_value());
  }
  EXPECT_TRUE(eventually(db, kEvents, 1));
  // The commit can be visible before the thread has finished, so its last message gets up to 2 s
  // more.
  for (int i = 0; i < 200 && !logs.contains("DB Worker thread finished"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contains("DB worker quitting, error: RecvError"));
  EXPECT_TRUE(logs.contains("DB Worker thread finished"));
}

TEST_F(WorkerTest, UnopenableDatabaseAnswersWithTheGoneTexts) {
  // The folder does not exist, so the open fails, but the constructor returns normally and the
  // failure shows in the answer to the first request.
  Datastore ds(dir.file("no/such/dir/db.sqlite"), false);
  auto r = ds.get_buckets();
  ASSERT_FALSE(r.has_value());
  // The text depends on whether the request was queued before the worker ended or after.
  EXPECT_TRUE(r.error().text() == kGone || r.error().text() == kDied) << r.error().text();
  EXPECT_FALSE(ds.heartbeat("b", make_event(0, 0), 1).has_value());
}

// A database that cannot be opened says why to whoever waits for the open, and its file is
// left as it was; one that opens says so too.
TEST_F(WorkerTest, WaitingForTheOpenGivesTheReasonOfAFailure) {
  // A way to spoil the path before it is opened, and how the message must start.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"random bytes", [](const auto& p) { std::ofstream(p) << std::string(8192, '\x5a'); },
       "Failed to query journal_mode: file is not a database"},
      {"a folder", [](const auto& p) { std::filesystem::create_directories(p); }, "Failed to create datastore: "},
      {"bucket row not JSON",
       [](const auto& p) {
         {
           // Makes a sound database first, then breaks its bucket row with SQL on a second
           // connection.
           Datastore ds(p, false);
           ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
           ds.close();
         }
         auto c = test::open_rw(p);
         ASSERT_TRUE(c.execute_batch("UPDATE buckets SET data = 'not json'").has_value());
       },
       "Failed to open datastore: InternalError(\"Failed to parse bucket from SQLite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir scratch;
    const auto path = scratch.file("sqlite.db");
    c.make(path);
    // The bytes before the failed open are kept for comparison. A folder has none, which leaves
    // the string empty and skips the check below.
    const std::string before = std::filesystem::is_regular_file(path) ? test::read_file(path) : "";
    Datastore ds(path, false);
    // Waits until the worker has opened the database or given up, and returns the reason; ordinary
    // requests get just the gone texts.
    auto opened = ds.wait_until_open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().cause, OpenFailure::Cause::Other);
    EXPECT_TRUE(opened.error().message.starts_with(c.message_start)) << opened.error().message;
    if (!before.empty()) EXPECT_EQ(test::read_file(path), before);
  }
  Datastore good = open();
  EXPECT_TRUE(good.wait_until_open().has_value());
  good.close();
}

// Each request here fails after part of its work is done: an insert at its second event, a create
// at its second event, a delete at the bucket row. The part already done must disappear from the
// rows and from the cached bucket alike, without harm to the rest of the batch.
TEST_F(WorkerTest, RequestsThatFailPartWayLeaveNothingBehind) {
  {
    Datastore ds = open();
    ASSERT_TRUE(ds.create_bucket(make_bucket("keep")).has_value());
    ASSERT_TRUE(ds.insert_events("keep", {make_event(0, kSec)}).has_value());
    ds.close();
  }
  {
    auto c = test::open_rw(db);
    // The first trigger refuses events whose data contains "boom", the second refuses to delete
    // the bucket "keep".
    ASSERT_TRUE(c.execute_batch(
                     "CREATE TRIGGER boom_event BEFORE INSERT ON events WHEN NEW.data LIKE '%boom%' "
                     "BEGIN SELECT RAISE(ABORT, 'boom'); END;"
                     "CREATE TRIGGER boom_bucket BEFORE DELETE ON buckets WHEN OLD.name = 'keep' "
                     "BEGIN SELECT RAISE(ABORT, 'no'); END;")
                    .has_value());
  }
  Datastore ds = open(no_time_rule());
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());

  // The event at 10 s is fine and goes in before the one at 20 s is refused.
  auto inserted = ds.insert_events("b", {make_event(10 * kSec, kSec), make_event(20 * kSec, kSec, {{"k", "boom"}})});
  ASSERT_FALSE(inserted.has_value());
  EXPECT_TRUE(inserted.error().text().starts_with("Failed to insert event: Event {")) << inserted.error().text();
  // A large event is quoted by its beginning only.
  auto large = ds.insert_events("b", {make_event(30 * kSec, kSec, {{"k", "boom"}, {"pad", std::string(20'000, 'x')}})});
  ASSERT_FALSE(large.has_value());
  // The data is over 20,000 characters long, yet the message stays below 500; it gives the size in
  // bytes and then SQLite's reason.
  EXPECT_LT(large.error().text().size(), 500u);
  EXPECT_NE(large.error().text().find("bytes), boom"), std::string::npos) << large.error().text();
  // The good event of the failed insert was taken back too, so the bucket has no bounds.
  EXPECT_FALSE(ds.get_bucket("b")->metadata.start.has_value());

  Bucket with_events = make_bucket("c");
  with_events.events = std::vector<Event>{make_event(0, kSec), make_event(kSec, kSec, {{"k", "boom"}})};
  EXPECT_FALSE(ds.create_bucket(with_events).has_value());
  EXPECT_EQ(ds.get_bucket("c").error(), DatastoreError::no_such_bucket("c"));

  auto deleted = ds.delete_bucket("keep");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), DatastoreError::internal("no"));
  // The event of "keep" is still there after the refused delete.
  EXPECT_EQ(ds.get_events("keep", std::nullopt, std::nullopt, std::nullopt)->size(), 1u);

  ASSERT_TRUE(ds.force_commit().has_value());
  // Just the event of "keep" is stored, and the buckets are "keep" and "b".
  EXPECT_EQ(committed_count(db, kEvents), 1);
  EXPECT_EQ(committed_count(db, "SELECT count(*) FROM buckets"), 2);
  // The failed requests changed nothing that a later one relies on.
  ASSERT_TRUE(ds.insert_events("b", {make_event(30 * kSec, kSec)}).has_value());
  // 30 s, not the 10 s of the insert that failed.
  EXPECT_EQ(ds.get_bucket("b")->metadata.start, models::DateTime::from_parts(30, 0));
}

TEST_F(WorkerTest, AFailedCommitKeepsTheAnsweredWritesAndStoresThemWithTheNextCommit) {
  // Shared by the test and the hook, which the worker calls on its own thread; while it holds
  // true, commits fail.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  WorkerTuning t = no_time_rule();
  t.refuse_commit = [refuse] { return refuse->load(); };
  Datastore ds = open(t);
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  auto first = ds.heartbeat("b", make_event(0, kSec), 10);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(ds.force_commit().has_value());

  refuse->store(true);
  // Starts a new event covering 100 to 101 s; the next heartbeat merges and extends it to 102 s.
  auto started = ds.heartbeat("b", make_event(100 * kSec, kSec, {{"new", 1}}), 10);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(ds.heartbeat("b", make_event(101 * kSec, kSec, {{"new", 1}}), 10).has_value());
  auto lost = ds.force_commit();
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().text().starts_with("Failed to commit datastore transaction: ")) << lost.error().text();
  // The answered heartbeats are still there, merged as they were answered (range reads show
  // what is durable).
  EXPECT_EQ(ds.get_bucket("b")->metadata.end, models::DateTime::from_parts(102, 0));
  // The bucket's end already shows the kept event, while the count shows the one committed event.
  EXPECT_EQ(*ds.get_event_count("b", {}, {}), 1);
  refuse->store(false);

  // The next heartbeat merges into the kept event, and its commit stores both.
  auto next = ds.heartbeat("b", make_event(102 * kSec, kSec, {{"new", 1}}), 10);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, started->id);
  // No force_commit is needed: after a failed commit a write is committed before it is answered.
  EXPECT_EQ(committed_count(db, kEvents), 2);
  EXPECT_EQ(committed_count(db, "SELECT max(endtime) FROM events"), 103 * kSec);
  ds.close();
}

TEST_F(WorkerTest, ATransactionThatSQLiteRollsBackKeepsItsAnsweredWrites) {
  // After a request, the hook sets the page limit that the test asked for: a limit at the
  // file's size makes the next write that needs a new page fail with SQLITE_FULL, which
  // rolls the whole transaction back.
  auto page_limit = std::make_shared<std::atomic<int64_t>>(0);
  WorkerTuning t = no_time_rule();
  t.after_request = [page_limit](sqlite3* db) {
    // exchange takes the number and leaves 0, so each limit the test stores is applied once, after
    // the next request.
    if (int64_t n = page_limit->exchange(0); n > 0)
      sqlite3_exec(db, ("PRAGMA max_page_count = " + std::to_string(n)).c_str(), nullptr, nullptr, nullptr);
  };
  Datastore ds = open(t);
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  ASSERT_TRUE(ds.insert_events("b", {make_event(0, kSec)}).has_value());
  page_limit->store(1);  // the current size: it cannot be set lower
  // This request is sent just so that the hook runs after it and sets the limit.
  ASSERT_TRUE(ds.get_buckets().has_value());

  test::LogCapture logs;
  // The hook runs after a request, so the next write still meets the tight limit and fails; the
  // limit is lifted once it is done.
  page_limit->store(1'000'000'000);  // lifted again after the failing request
  auto full = ds.set_key_value("settings.big", std::string(100'000, 'x'));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(),
            DatastoreError::storage_full("Failed to insert key-value pair: settings.big: database or disk is full"));
  // The one kept write is the event inserted above; the bucket was committed before its own reply.
  EXPECT_TRUE(logs.contains("A write failed on a full disk; the 1 write(s) answered since the last commit are kept "
                            "and written again"));

  // The answered event is still there, and the next requests run in a transaction again.
  EXPECT_EQ(ds.get_bucket("b")->metadata.end, models::DateTime::from_parts(1, 0));
  // Until a commit succeeds again, a write is committed before its answer, with the kept one.
  ASSERT_TRUE(ds.insert_events("b", {make_event(10 * kSec, kSec)}).has_value());
  // Two events without a forced commit: the kept one and the new one were stored together.
  EXPECT_EQ(committed_count(db, kEvents), 2);
  EXPECT_EQ(committed_count(db, "SELECT count(*) FROM key_value WHERE key = 'settings.big'"), 0);
  ds.close();
}

TEST_F(WorkerTest, ARequestAnsweredWhileItsTransactionWasLostGetsAnError) {
  auto roll_back = std::make_shared<std::atomic<bool>>(false);
  WorkerTuning t = no_time_rule();
  t.after_request = [roll_back](sqlite3* db) {
    // Ends the worker's transaction behind its back, once, after a request has done its work.
    if (roll_back->exchange(false)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  Datastore ds = open(t);
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  Event bank = make_event(0, kSec, {{"title", "bank"}});
  // Answered but not committed, so it is part of the transaction that gets rolled back.
  ASSERT_TRUE(ds.heartbeat("b", bank, 0).has_value());

  // The rule list that the lost request loaded goes with it; the heartbeat answered before stays.
  roll_back->store(true);
  auto lost = ds.set_key_value("settings.privacy_filters",
                               R"([{"enabled": true, "field": "title", "pattern": "bank", "action": "drop"}])");
  // The write itself had worked; it is answered with an error because its transaction was gone
  // afterwards.
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(),
            DatastoreError::internal("SQLite rolled back the datastore transaction: this write was not stored"));
  EXPECT_EQ(ds.get_key_value("settings.privacy_filters").error(),
            DatastoreError::no_such_key("settings.privacy_filters"));
  // The lost rule would drop the event titled "bank". A value in the preview means that the event
  // passes, so the rule is no longer in force.
  auto preview = ds.preview_privacy_filter("b", {bank});
  ASSERT_TRUE(preview.has_value());
  EXPECT_TRUE(preview->front().has_value());
  // The heartbeat was in the lost transaction as well, but it had been answered and so was written
  // again.
  EXPECT_EQ(*ds.get_event_count("b", {}, {}), 1);
  ASSERT_TRUE(ds.force_commit().has_value());
  EXPECT_EQ(committed_count(db, kEvents), 1);
  ds.close();
}

// Goes through the states after a failed commit: while commits fail, writes answer errors; when
// they succeed but space is short, each write is committed before its answer; with enough space,
// batching returns after one more such commit.
TEST_F(WorkerTest, AfterAFailedCommitEachWriteIsDurableWhenAnsweredUntilThereIsRoomToSpare) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  // What the worker is told about free disk space; 1000 bytes count as nearly full.
  auto free = std::make_shared<std::atomic<uint64_t>>(1000);
  WorkerTuning t = no_time_rule();
  t.refuse_commit = [refuse] { return refuse->load(); };
  t.free_bytes = [free] { return free->load(); };
  Datastore ds = open(t);
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  ASSERT_TRUE(ds.insert_events("b", {make_event(0, kSec)}).has_value());
  // One event is durable from here on, which is what the range count below still shows while
  // commits fail.
  ASSERT_TRUE(ds.force_commit().has_value());

  // Three writes answered in the open batch outlive its failed commit: the log and standard
  // error say so.
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(ds.heartbeat("b", make_event(i * 100 * kSec, kSec), 0).has_value());
  ASSERT_TRUE(ds.set_key_value("k", "v").has_value());
  refuse->store(true);
  test::LogCapture logs;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(ds.force_commit().has_value());

  // While commits fail, every write answers the failure; reads go on (range reads show what
  // is durable).
  using Write = std::function<bool()>;
  // One write of each kind, run one after the other while commits are refused.
  const std::vector<std::pair<const char*, Write>> writes = {
      {"heartbeat", [&] { return ds.heartbeat("b", make_event(900 * kSec, kSec), 0).has_value(); }},
      {"insert", [&] { return ds.insert_events("b", {make_event(1000 * kSec, kSec)}).has_value(); }},
      {"setting", [&] { return ds.set_key_value("k2", "v").has_value(); }},
      {"bucket", [&] { return ds.create_bucket(make_bucket("c")).has_value(); }},
  };
  for (const auto& [name, write] : writes) EXPECT_FALSE(write()) << name;
  std::string err = ::testing::internal::GetCapturedStderr();
  // Still 3 after four more attempts: writes answered with an error are not kept.
  const std::string kept = "the 3 write(s) answered since the last commit are kept and written again";
  EXPECT_NE(err.find(kept), std::string::npos) << err;
  EXPECT_TRUE(logs.contains(kept));
  EXPECT_EQ(*ds.get_event_count("b", {}, {}), 1);
  // Reading a key finds the kept write, although it is not in the file yet.
  EXPECT_EQ(ds.get_key_value("k"), "v");
  EXPECT_EQ(ds.get_key_value("k2").error(), DatastoreError::no_such_key("k2"));

  // Commits succeed again, but the disk is nearly full: each write is still durable when
  // answered, and the kept ones go with the first.
  refuse->store(false);
  ASSERT_TRUE(ds.heartbeat("b", make_event(2000 * kSec, kSec), 0).has_value());
  // The events at 0, 100, 200 and 2000 s. Those at 900 and 1000 s were answered with an error and
  // do not turn up later.
  EXPECT_EQ(committed_count(db, kEvents), 4);
  EXPECT_EQ(committed_count(db, "SELECT count(*) FROM key_value WHERE key = 'k'"), 1);
  EXPECT_TRUE(logs.contains("Commits succeed again, but the disk is nearly full"));
  ASSERT_TRUE(ds.heartbeat("b", make_event(3000 * kSec, kSec), 0).has_value());
  EXPECT_EQ(committed_count(db, kEvents), 5);
  // With room to spare, batching resumes after the next commit.
  free->store(uint64_t{1} << 40);
  ASSERT_TRUE(ds.heartbeat("b", make_event(4000 * kSec, kSec), 0).has_value());
  // This write is still committed before its answer; its commit is the one that ends the careful
  // mode.
  EXPECT_EQ(committed_count(db, kEvents), 6);
  EXPECT_TRUE(logs.contains("Commits succeed again; writes are batched as before"));
  ASSERT_TRUE(ds.heartbeat("b", make_event(5000 * kSec, kSec), 0).has_value());
  // Unchanged at 6, because the write at 5000 s waits in a batch again until close stores it as
  // the seventh.
  EXPECT_EQ(committed_count(db, kEvents), 6);
  ds.close();
  EXPECT_EQ(committed_count(db, kEvents), 7);
}

// Kept writes are stored once commits succeed again, even when no request comes.
TEST_F(WorkerTest, KeptWritesAreTriedAgainWithoutARequest) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  WorkerTuning t = no_time_rule();
  // The kept writes are tried again every 20 ms; the ordinary interval of an hour cannot be what
  // stores them.
  t.retry_interval = 20ms;
  t.refuse_commit = [refuse] { return refuse->load(); };
  Datastore ds = open(t);
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  ASSERT_TRUE(ds.insert_events("b", {make_event(0, kSec)}).has_value());
  refuse->store(true);
  // The failed commit turns the answered insert into a kept write, and nothing is in the file yet.
  ASSERT_FALSE(ds.force_commit().has_value());
  EXPECT_EQ(committed_count(db, kEvents), 0);
  refuse->store(false);
  // No request is sent after commits are allowed again, so the worker must act on its own.
  EXPECT_TRUE(eventually(db, kEvents, 1));
  ds.close();
}

// A deferred merge whose UPDATE fails at the commit was answered already: the commit is given
// up and the merged row is written again, instead of a commit without it.
TEST_F(WorkerTest, AMergeWhoseUpdateFailsIsWrittenAgain) {
  // The limit is 3,000,000,000 ns, or 3 s: an event may be extended to 2 s, but not to 4 s.
  prepare({"b"}, "CREATE TRIGGER refuse_long BEFORE UPDATE ON events WHEN NEW.endtime > 3000000000 "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Datastore ds = open(no_time_rule());
  ASSERT_TRUE(ds.heartbeat("b", make_event(0, kSec), 10).has_value());
  ASSERT_TRUE(ds.heartbeat("b", make_event(kSec, kSec), 10).has_value());   // written at once: ends at 2 s
  // Starts 1 s after the end at 2 s, within the pulse of 10 s. The answer comes before the row is
  // updated, so the trigger has not been met yet.
  auto merged = ds.heartbeat("b", make_event(3 * kSec, kSec), 10);         // deferred: ends at 4 s
  ASSERT_TRUE(merged.has_value());
  // The commit has to write the deferred row first; the trigger refuses that, and the commit is
  // given up.
  EXPECT_FALSE(ds.force_commit().has_value());
  // The trigger is still there, but it guards UPDATE alone. Success here, with an end at 4 s,
  // means that the row was written by another kind of statement.
  ASSERT_TRUE(ds.force_commit().has_value());
  EXPECT_EQ(committed_count(db, kEvents), 1);
  EXPECT_EQ(committed_count(db, "SELECT endtime FROM events"), 4 * kSec);
  ds.close();
}

TEST_F(WorkerTest, MaintenanceTrimsTheHeartbeatCacheCommitsWhenItChangedSomethingAndRollsBack) {
  // The trigger lets the first test bucket be renamed and refuses the second, so the merge at the
  // end fails half-way.
  prepare({"hl-watcher-android-test-1", "hl-watcher-android-test-2"},
          "CREATE TRIGGER no_second BEFORE UPDATE OF name ON buckets "
          "WHEN NEW.name = 'hl-watcher-android-2' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  Datastore ds = open(no_time_rule());
  // Sends a command as it is and returns the count in its reply; a failure is recorded and gives
  // -1, a value no check here expects.
  auto count_of = [&](DatastoreCommand command) -> int64_t {
    auto r = ds.request(std::move(command));
    if (!r) {
      ADD_FAILURE() << r.error().debug_string();
      return -1;
    }
    return std::get<response::Count>(*r).count;
  };

  // A renamed bucket's cached last heartbeat goes with it: a new bucket of the old name starts
  // with an event of its own instead of merging into the renamed bucket's.
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  auto first = ds.heartbeat("a", make_event(0, kSec), 10);
  ASSERT_TRUE(first.has_value());
  // A zero-length heartbeat at the event's end at 1 s: it merges without making the event longer,
  // and fills the cache entry.
  ASSERT_EQ(ds.heartbeat("a", make_event(kSec, 0), 10)->id, first->id);  // merged: now cached
  ASSERT_TRUE(ds.request(command::RenameBucket{"a", "c"}).has_value());
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  // Same data, and it starts right at the end of the old event. With the old cache entry still
  // under the name "a" it would merge, so the new id shows that the entry is gone.
  auto second = ds.heartbeat("a", make_event(kSec, kSec), 10);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(ds.get_events("c", {}, {}, {})->front().duration, models::Duration::from_secs(1));

  // A host-name migration that changes nothing does not commit; one that changes a bucket does.
  ASSERT_TRUE(ds.insert_events("a", {make_event(50 * kSec, kSec)}).has_value());
  const int64_t before_nothing = committed_count(db, kEvents);
  // None of the buckets has the host name "unknown" yet, so nothing changes, and the probe stays
  // out of the file.
  EXPECT_EQ(count_of(command::MigrateHostname{"desk"}), 0);
  EXPECT_EQ(committed_count(db, kEvents), before_nothing);
  Bucket unknown = make_bucket("u");
  unknown.hostname = "unknown";
  ASSERT_TRUE(ds.create_bucket(unknown).has_value());
  // A second probe, needed because creating the bucket above committed the first.
  ASSERT_TRUE(ds.insert_events("a", {make_event(60 * kSec, kSec)}).has_value());
  const int64_t before_one = committed_count(db, kEvents);
  EXPECT_EQ(count_of(command::MigrateHostname{"desk"}), 1);
  // One more event in the file: the migration's commit took the probe along.
  EXPECT_EQ(committed_count(db, kEvents), before_one + 1);
  EXPECT_EQ(committed_count(db, "SELECT count(*) FROM buckets WHERE hostname = 'desk'"), 1);
  EXPECT_EQ(ds.get_bucket("u")->hostname, "desk");

  // The merge renames the first test bucket, then fails on the second: both stay as they were,
  // in the cache and in what is committed.
  auto merged = ds.request(command::MergeAndroidTestBucket{});
  ASSERT_FALSE(merged.has_value());
  EXPECT_TRUE(merged.error().text().ends_with(": no")) << merged.error().text();
  // Commits what the failed merge left behind, so the checks below cover the file as well as the
  // cache.
  ASSERT_TRUE(ds.force_commit().has_value());
  auto buckets = ds.get_buckets();
  EXPECT_EQ(buckets->count("hl-watcher-android-test-1"), 1u);
  EXPECT_EQ(buckets->count("hl-watcher-android-1"), 0u);
  EXPECT_EQ(committed_count(db, "SELECT count(*) FROM buckets WHERE name LIKE 'hl-watcher-android-test-%'"), 2);
  ds.close();
}

TEST(DatastoreHandle, AReplyOfTheWrongKindIsAnError) {
  // A stand-in worker that answers Count(7) to everything, and Empty to a count request.
  auto [tx, rx] = hl::make_channel<QueuedRequest>();
  // Takes the receiving end with it and answers until recv returns nothing, which happens once all
  // senders are gone.
  std::thread fake([rx = std::move(rx)]() mutable {
    while (auto request = rx.recv()) {
      Response answer = response::Count{7};
      // Count would be the right kind of reply for a count request, so that one gets Empty
      // instead.
      if (std::holds_alternative<command::GetEventCount>(request->command)) answer = response::Empty{};
      request->reply.send(std::move(answer));
    }
  });
  {
    // The handle holds the sending end, so leaving this block closes the queue and lets the thread
    // finish.
    Datastore ds = detail::RequestSender::make_handle(std::make_shared<detail::RequestSender>(
        detail::RequestSender{std::move(tx), std::make_shared<Doorbell>(0), nullptr}));
    EXPECT_EQ(ds.get_buckets().error(), DatastoreError::internal("Invalid response: Count(7)"));
    EXPECT_EQ(ds.create_bucket(make_bucket("b")).error(), DatastoreError::internal("Invalid response: Count(7)"));
    EXPECT_EQ(ds.get_event_count("b", {}, {}).error(), DatastoreError::internal("Invalid response: Empty"));
    // request hands the reply back as it came; the check for the right kind is made by the
    // specific methods above.
    EXPECT_EQ(debug_string(*ds.request(command::MigrateHostname{"h"})), "Count(7)");
  }
  fake.join();  // the last handle is gone, so the queue is closed
}

// Eight threads share one worker, each with its own bucket, and each must get the answers to its
// own requests.
TEST_F(WorkerTest, ConcurrentRequestersEachGetTheirReply) {
  Datastore ds = open();
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(ds.create_bucket(make_bucket("b" + std::to_string(t))));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      Datastore mine = ds;
      std::string id = "b" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        // Heartbeats 1 s apart with a pulse of 2 s and equal data, so all 200 merge into one
        // event.
        auto hb = mine.heartbeat(id, make_event(i * kSec, 0, {{"t", t}}), 2);
        auto events = mine.get_events(id, std::nullopt, std::nullopt, 1);
        // The id must match the heartbeat just answered and the data must carry this thread's
        // number; a reply meant for another thread would fail one of the two.
        if (!hb || !events || events->size() != 1 || events->front().id != hb->id ||
            events->front().data != models::Json{{"t", t}})
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // One event in each bucket, since every heartbeat after the first was merged.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(*ds.get_event_count("b" + std::to_string(t), {}, {}), 1);
}

// The stored event covers 0 to 10 s and the range is 2 to 5 s. An ordinary read returns the part
// inside, 3 s from second 2; the import read returns the whole event, so that a copy made from it
// loses nothing.
TEST_F(WorkerTest, ReadsForImportAreNotClipped) {
  Datastore ds = open();
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  ASSERT_TRUE(ds.insert_events("b", {make_event(0, 10 * kSec)}).has_value());
  auto from = models::DateTime::from_parts(2, 0), to = models::DateTime::from_parts(5, 0);
  auto clipped = ds.get_events("b", from, to, std::nullopt);
  auto stored = ds.get_events_for_import("b", from, to);
  ASSERT_EQ(clipped->size(), 1u);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(clipped->front().timestamp, from);
  EXPECT_EQ(clipped->front().duration, models::Duration::from_secs(3));
  EXPECT_EQ(stored->front().timestamp, models::DateTime::from_parts(0, 0));
  EXPECT_EQ(stored->front().duration, models::Duration::from_secs(10));
  EXPECT_EQ(ds.get_event("b", *stored->front().id)->duration, models::Duration::from_secs(10));
  // An unknown event id is an error that names the bucket and the id.
  EXPECT_EQ(ds.get_event("b", 999).error(), DatastoreError::no_such_event("b", 999));
}

TEST_F(WorkerTest, ReadOnlyDatabaseIsNeverWritten) {
  {
    Datastore ds = open();
    ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
    ASSERT_TRUE(ds.insert_events("b", {make_event(0, kSec)}).has_value());
    ds.close();
  }
  // Reads the whole file as bytes, to compare it before and after the read-only use.
  auto read_bytes = [&] {
    std::ifstream in(db, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string before = read_bytes();
  {
    Datastore ro = Datastore::new_with_options(DatastoreMethod::file_read_only(db), {});
    EXPECT_EQ(ro.get_events("b", std::nullopt, std::nullopt, std::nullopt)->size(), 1u);
    // Writes are answered with an error, and the bytes below show that the file was not touched.
    EXPECT_FALSE(ro.insert_events("b", {make_event(5 * kSec, kSec)}).has_value());
    EXPECT_FALSE(ro.create_bucket(make_bucket("x")).has_value());
    ro.close();
  }
  EXPECT_EQ(read_bytes(), before);
  // The read-only use leaves no log file beside the database either.
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));

  // An empty file has no tables, and a read-only open cannot create them, so the worker ends and
  // requests get one of the gone texts.
  auto empty = dir.file("empty.db");
  { std::ofstream touch(empty); }
  Datastore none = Datastore::new_with_options(DatastoreMethod::file_read_only(empty), {});
  auto r = none.get_buckets();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text() == kGone || r.error().text() == kDied);
}

TEST_F(WorkerTest, LegacyStepMarksAPendingRecoveryDone) {
  {
    Datastore ds = open();
    // Leaves the marker as "pending", as the next open is to find it.
    ASSERT_TRUE(ds.set_key_value("windows_python_recovery", "pending").has_value());
    ds.close();
  }
  DatastoreOptions options;
  options.legacy_import = true;
  // There is no file at this path, so there is nothing to import; the step still runs and sets the
  // marker to "done".
  options.legacy_import_path = dir.file("no-older-database.db");
  Datastore ds = Datastore::new_with_options(db, options);
  EXPECT_EQ(*ds.get_key_value("windows_python_recovery"), "done");
  ds.close();
}

TEST_F(WorkerTest, MemoryDatabaseAndQuickCheck) {
  // This database has no file and lasts as long as its worker.
  Datastore mem = Datastore::spawn_worker(DatastoreMethod::memory(), {});
  ASSERT_TRUE(mem.create_bucket(make_bucket("m")).has_value());
  EXPECT_EQ(mem.get_buckets()->count("m"), 1u);
  mem.close();

  {
    Datastore ds = open();
    ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
    ds.close();
  }
  auto sound = run_quick_check(db.string());
  ASSERT_TRUE(sound.has_value());
  // The answer is a list of problems, so an empty list means that the file passed.
  EXPECT_TRUE(sound->empty());
  auto garbage = dir.file("garbage.db");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is checked.
  std::ofstream(garbage) << std::string(4096, 'g');
  auto bad = run_quick_check(garbage.string());
  // A file that is not a database counts as a finding, not as a failure of the check: the call
  // succeeds with one entry.
  ASSERT_TRUE(bad.has_value());
  ASSERT_EQ(bad->size(), 1u);
  EXPECT_EQ(bad->front(), "file is not a database");
}

}  // namespace
}  // namespace hl::datastore
