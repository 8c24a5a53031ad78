// Range reads and exports of a database file on reader connections beside the worker: their
// snapshot holds every write answered before them, they run while the worker writes and beside
// each other, and a reader that fails answers that read with an error and is not used again.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/platform/descriptors.h"
#include "reader_pool.h"
#include "test_util.h"
#include "worker.h"

namespace hl::datastore {
namespace {

using namespace std::chrono_literals;
using test::committed_count;
using test::kSec;
using test::make_bucket;
using test::make_event;

class ReaderPoolTest : public ::testing::Test {
 protected:
  // No commit by time or count: only the reads and the immediate writes commit.
  Datastore open(std::function<void(sqlite3*)> before_read = {}, int wal_pages_before_readers_wait = 4096,
                 std::function<void()> before_snapshot = {}) {
    WorkerTuning t;
    t.before_snapshot = std::move(before_snapshot);
    t.commit_interval = std::chrono::hours(1);
    t.max_uncommitted_events = 1'000'000;
    t.before_read = std::move(before_read);
    t.wal_pages_before_readers_wait = wal_pages_before_readers_wait;
    return spawn_worker_tuned(DatastoreMethod::file(db), {}, std::move(t));
  }
  int64_t committed(const std::string& bucket) {
    return committed_count(db,
                           "SELECT count(*) FROM events JOIN buckets ON buckets.id = events.bucketrow "
                           "WHERE buckets.name = '" +
                               bucket + "'");
  }
  test::TempDir dir;
  std::filesystem::path db = dir.file("sqlite.db");
};

// Holds each read that reaches its hook (on its reader, snapshot taken) until let_go(), while
// holding is on.
class Gate {
 public:
  std::function<void(sqlite3*)> hook() {
    return [this](sqlite3*) {
      std::unique_lock lk(mu_);
      if (!on_) return;
      ++holding_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    };
  }
  void hold(bool on) {
    std::lock_guard lk(mu_);
    on_ = on;
  }
  // Waits until `n` reads are held; false if that did not happen within a bound far beyond
  // any wait the test means.
  bool wait_holding(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return holding_ == n; });
  }
  size_t holding() {
    std::lock_guard lk(mu_);
    return holding_;
  }
  void let_go() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Lets the held reads go when it goes, however the test ends: declared after the reads'
  // futures, whose destruction waits for them.
  struct LetGoAtExit {
    Gate& gate;
    ~LetGoAtExit() { gate.let_go(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool on_ = true;
  bool released_ = false;
  size_t holding_ = 0;
};

TEST_F(ReaderPoolTest, ASnapshotHoldsEveryAnsweredWriteOfItsBucket) {
  Datastore ds = open();
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());

  // Heartbeats whose merges wait in the worker, and an insert, none of them committed.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ds.heartbeat("a", make_event(i * kSec, 0), 2).has_value());
  ASSERT_TRUE(ds.insert_events("a", {make_event(100 * kSec, kSec)}).has_value());
  ASSERT_TRUE(ds.insert_events("b", {make_event(100 * kSec, kSec)}).has_value());
  EXPECT_EQ(committed("a"), 0);

  // A read of "a" commits first and sees the merged heartbeat and the insert.
  auto a = ds.get_events("a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error().debug_string();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[1].duration, models::Duration::from_secs(4));
  EXPECT_EQ(committed("a"), 2);

  // Writes to another bucket do not make a read commit.
  ASSERT_TRUE(ds.insert_events("b", {make_event(200 * kSec, kSec)}).has_value());
  EXPECT_EQ(*ds.get_event_count("a", std::nullopt, std::nullopt), 2);
  EXPECT_EQ(committed("b"), 1);
  EXPECT_EQ(*ds.get_event_count("b", std::nullopt, std::nullopt), 2);
  EXPECT_EQ(committed("b"), 2);

  // Every kind of event write reaches the next read of its bucket.
  struct Case {
    std::string name;
    std::function<void()> write;
    int64_t count;
    int64_t newest_start_secs;
  };
  int64_t first_id = *a->back().id;
  const Case cases[] = {
      {"merged heartbeat", [&] { ASSERT_TRUE(ds.heartbeat("a", make_event(102 * kSec, 0), 5)); }, 2, 100},
      {"heartbeat stored apart",
       [&] {
         ASSERT_TRUE(ds.heartbeat("a", make_event(300 * kSec, 0, {{"x", 1}}), 0));
       },
       3, 300},
      {"delete", [&] { ASSERT_TRUE(ds.delete_events_by_id("a", {first_id})); }, 2, 300},
      {"insert", [&] { ASSERT_TRUE(ds.insert_events("a", {make_event(400 * kSec, 0)})); }, 3, 400},
  };
  for (const Case& c : cases) {
    c.write();
    auto events = ds.get_events("a", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(events.has_value()) << c.name;
    EXPECT_EQ(static_cast<int64_t>(events->size()), c.count) << c.name;
    EXPECT_EQ(events->front().timestamp.unix_secs(), c.newest_start_secs) << c.name;
    EXPECT_EQ(*ds.get_event_count("a", std::nullopt, std::nullopt), c.count) << c.name;
  }
  // The merged heartbeat's new end (102 s), cut to the range.
  auto cut = ds.get_events("a", models::DateTime::from_parts(101, 0), models::DateTime::from_parts(200, 0), 10);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ(cut->front().duration, models::Duration::from_secs(1));

  EXPECT_EQ(ds.get_events("gone", std::nullopt, std::nullopt, std::nullopt).error(),
            DatastoreError::no_such_bucket("gone"));
  EXPECT_EQ(ds.get_event_count("gone", std::nullopt, std::nullopt).error(), DatastoreError::no_such_bucket("gone"));
  // A range no event can meet reads nothing.
  EXPECT_TRUE(
      ds.get_events("a", models::DateTime::from_parts(500, 0), models::DateTime::from_parts(1, 0), {})->empty());
}

TEST_F(ReaderPoolTest, ReadsRunBesideTheWorkerAndBesideEachOther) {
  // Each read waits in its reader until both readers hold their snapshot and the test lets go.
  Gate gate;
  Datastore ds = open(gate.hook());
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  ASSERT_TRUE(ds.insert_events("a", {make_event(0, kSec)}).has_value());

  auto read = [&] { return ds.get_events("a", std::nullopt, std::nullopt, std::nullopt); };
  auto first = std::async(std::launch::async, read);
  auto second = std::async(std::launch::async, read);
  Gate::LetGoAtExit let_go{gate};
  ASSERT_TRUE(gate.wait_holding(2)) << "the reads did not run at once";
  // The worker goes on while both reads are held, and commits beside them.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ds.heartbeat("a", make_event((10 + i) * kSec, 0, {{"n", i}}), 0));
  ASSERT_TRUE(ds.force_commit().has_value());
  EXPECT_EQ(committed("a"), 51);
  gate.let_go();
  // Each read answers its snapshot: the writes after it are not in it.
  EXPECT_EQ(first.get()->size(), 1u);
  EXPECT_EQ(second.get()->size(), 1u);
  EXPECT_EQ(read()->size(), 51u);
}

TEST_F(ReaderPoolTest, IdleReadersKeepNoCachedPagesOnceNoReadRuns) {
  // The bytes of cached pages on the reader, as each read finds them when its snapshot is taken.
  std::mutex mu;
  std::vector<int> cached_at_start;
  Datastore ds = open([&](sqlite3* conn) {
    int current = 0, highest = 0;
    ASSERT_EQ(sqlite3_db_status(conn, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0), SQLITE_OK);
    std::lock_guard lk(mu);
    cached_at_start.push_back(current);
  });
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  // About a megabyte of rows: more than a snapshot's own reads bring in, less than a cache holds.
  std::vector<models::Event> events;
  for (int i = 0; i < 5000; ++i)
    events.push_back(make_event(i * kSec, kSec, {{"app", "editor"}, {"title", std::string(150, 'a' + i % 26)}}));
  ASSERT_TRUE(ds.insert_events("a", events).has_value());

  // No write comes between the reads, so a page cached by the first would still serve the next.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ds.get_events("a", std::nullopt, std::nullopt, std::nullopt)->size(), 5000u);
  std::lock_guard lk(mu);
  ASSERT_EQ(cached_at_start.size(), 3u);
  // The first read opened the connection: what it holds at the start is what a snapshot needs.
  for (size_t i = 1; i < cached_at_start.size(); ++i)
    EXPECT_LE(cached_at_start[i], cached_at_start[0] + 64 * 1024) << "read " << i + 1;
}

TEST_F(ReaderPoolTest, ReadsGivenOneDataTableShareTheObjectsOfTheSameTexts) {
  Datastore ds = open();
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  // Two days of the same two windows.
  std::vector<models::Event> events;
  for (int i = 0; i < 40; ++i)
    events.push_back(make_event(i * 3600 * kSec, kSec, {{"app", "editor"}, {"title", i % 2 ? "b" : "a"}}));
  ASSERT_TRUE(ds.insert_events("a", events).has_value());
  auto day = [&](int d, DataTable* shared) {
    auto read = ds.get_events("a", models::DateTime::from_parts(d * 72'000, 0),
                              models::DateTime::from_parts((d + 1) * 72'000 - 1, 0), std::nullopt, shared);
    EXPECT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), 20u);
    return std::move(*read);
  };
  // The data of an event of the first day whose title is `title`.
  auto object_of = [](const std::vector<models::Event>& read, const char* title) {
    for (const models::Event& e : read)
      if (e.data["title"] == title) return e.data;
    ADD_FAILURE() << "no title " << title;
    return models::EventData();
  };

  DataTable table;
  const auto first = day(0, &table), second = day(1, &table);
  const auto apart = day(1, nullptr);
  for (const char* title : {"a", "b"}) {
    EXPECT_TRUE(object_of(first, title).same_object(object_of(second, title))) << title;
    EXPECT_FALSE(object_of(first, title).same_object(object_of(apart, title))) << title;
    EXPECT_EQ(models::to_json_text(object_of(apart, title)), models::to_json_text(object_of(first, title)));
  }
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(ReaderPoolTest, RowsOfOneDataTextShareOneObjectThoughTheTextChangesAtEveryRow) {
  Datastore ds = open();
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  // 3,000 texts taken in turn, twice: more than a read's slots keep.
  constexpr int kTexts = 3000;
  std::vector<models::Event> events;
  for (int i = 0; i < 2 * kTexts; ++i)
    events.push_back(make_event(i * kSec, kSec, {{"app", "editor"}, {"title", std::to_string(i % kTexts)}}));
  ASSERT_TRUE(ds.insert_events("a", events).has_value());
  auto read = ds.get_events("a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), events.size());
  std::map<std::string, const void*> object_of;
  for (const models::Event& e : *read) {
    auto [it, fresh] = object_of.try_emplace(models::to_json_text(e.data), e.data.identity());
    EXPECT_TRUE(fresh || it->second == e.data.identity()) << it->first;
  }
  EXPECT_EQ(object_of.size(), static_cast<size_t>(kTexts));
}

TEST_F(ReaderPoolTest, AFailingReaderAnswersAnErrorAndIsNotUsedAgain) {
  enum Fault { None, TooLongSql, StopAtFirstStep, StopAfterSomeRows };
  std::atomic<Fault> fault{None};
  Datastore ds = open([&](sqlite3* db) {
    switch (fault.load()) {
      case None: break;
      // What the reader is left with stays with its connection.
      case TooLongSql: sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 10); break;
      case StopAtFirstStep:
        sqlite3_progress_handler(
            db, 1, [](void*) { return 1; }, nullptr);
        break;
      case StopAfterSomeRows: {
        static std::atomic<int> calls;
        calls = 0;
        sqlite3_progress_handler(
            db, 100, [](void*) { return ++calls > 20 ? 1 : 0; }, nullptr);
        break;
      }
    }
  });
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  std::vector<Event> many;
  for (int i = 0; i < 2000; ++i) many.push_back(make_event(i * kSec, kSec, {{"n", i}}));
  ASSERT_TRUE(ds.insert_events("a", many).has_value());

  struct Case {
    Fault fault;
    bool answers_error;
  };
  for (const Case& c : {Case{TooLongSql, true}, Case{StopAtFirstStep, true}, Case{StopAfterSomeRows, false}}) {
    fault = c.fault;
    auto events = ds.get_events("a", std::nullopt, std::nullopt, std::nullopt);
    if (c.answers_error) {
      ASSERT_FALSE(events.has_value()) << c.fault;
      EXPECT_EQ(events.error().kind(), DatastoreError::Kind::InternalError) << c.fault;
    } else {
      // A read that stops after its first rows answers those, as the worker's read does.
      ASSERT_TRUE(events.has_value()) << c.fault;
      EXPECT_LT(events->size(), many.size()) << c.fault;
    }
    fault = None;
    EXPECT_EQ(ds.get_events("a", std::nullopt, std::nullopt, std::nullopt)->size(), many.size()) << c.fault;
    EXPECT_EQ(*ds.get_event_count("a", std::nullopt, std::nullopt), 2000) << c.fault;
  }
}

TEST_F(ReaderPoolTest, AReaderThatCannotOpenTheFileFailsItsReadAndTheWorkerGoesOn) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows removes no file that the worker holds open, so a reader always finds it";
#endif
  Datastore ds = open();
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  ASSERT_TRUE(ds.insert_events("a", {make_event(0, kSec)}).has_value());
  // The worker keeps its open file; a new reader finds none.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  auto events = ds.get_events("a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().kind(), DatastoreError::Kind::InternalError);
  EXPECT_NE(events.error().text().find("Failed to open datastore reader"), std::string::npos) << events.error().text();
  EXPECT_FALSE(ds.get_event_count("a", std::nullopt, std::nullopt).has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ds.heartbeat("a", make_event((5 + i) * kSec, 0), 2).has_value());
  EXPECT_EQ(ds.get_event("a", 1)->duration, models::Duration::from_secs(1));
  EXPECT_TRUE(ds.get_bucket("a").has_value());
  ds.close();
}

TEST_F(ReaderPoolTest, OnceCloseIsAnsweredNoConnectionHoldsTheFile) {
  Datastore ds = open();
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  ASSERT_TRUE(ds.insert_events("a", {make_event(0, kSec)}).has_value());
  // Reads side by side leave several connections idle on the readers.
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!ds.get_events("a", std::nullopt, std::nullopt, std::nullopt).has_value()) ++failed;
    });
  for (auto& t : readers) t.join();
  ASSERT_EQ(failed, 0);
  ds.close();
  // The file and its side files move at once while the handle lives: Windows moves no file
  // that a connection has open.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string from = db.string() + suffix;
    if (!std::filesystem::exists(from)) continue;
    std::error_code ec;
    std::filesystem::rename(from, dir.file(std::string("moved.db") + suffix), ec);
    EXPECT_FALSE(ec) << suffix << ": " << ec.message();
  }
  EXPECT_EQ(committed_count(dir.file("moved.db"), "SELECT count(*) FROM events"), 1);
}

TEST_F(ReaderPoolTest, ACommitBetweenPlanAndSnapshotStillGivesTheWholeAnswer) {
  // Between a read's plan and its snapshot, `between` runs once (and makes a commit).
  std::function<void()> between;
  int plans_read = 0;
  Datastore* handle = nullptr;
  Datastore ds = open({}, 4096, [&] {
    ++plans_read;
    if (auto f = std::exchange(between, nullptr)) f();
  });
  handle = &ds;
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  // 5 s events every 10 s: reads in the middle skip much, so the worker learns the longest
  // span (5 s) and closes their scans with it.
  std::vector<Event> events;
  for (int64_t i = 0; i < 1000; ++i) events.push_back(make_event(i * 10 * kSec, 5 * kSec));
  ASSERT_TRUE(ds.insert_events("a", events).has_value());
  const auto from = models::DateTime::from_parts(4000, 0), to = models::DateTime::from_parts(4100, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ds.get_events("a", from, to, std::nullopt)->size(), 11u);

  struct Case {
    std::string name;
    std::function<void()> commit_between;
    size_t events;
    int plans;
  };
  const Case cases[] = {
      // Far longer than the span the plan closed its scan with.
      {"a long event", [&] { ASSERT_TRUE(handle->insert_events("a", {make_event(3000 * kSec, 1100 * kSec)})); },
       12, 1},
      // The plan named a bucket row that is gone: planned again.
      {"the bucket made anew",
       [&] {
         ASSERT_TRUE(handle->delete_bucket("a"));
         ASSERT_TRUE(handle->create_bucket(make_bucket("a")));
         ASSERT_TRUE(handle->insert_events("a", {make_event(4050 * kSec, kSec)}));
       },
       1, 2},
  };
  for (const Case& c : cases) {
    plans_read = 0;
    between = [&] {
      c.commit_between();
      ASSERT_TRUE(handle->force_commit());
    };
    auto read = ds.get_events("a", from, to, std::nullopt);
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->size(), c.events) << c.name;
    EXPECT_EQ(plans_read, c.plans) << c.name;
    EXPECT_EQ(*ds.get_event_count("a", from, to), static_cast<int64_t>(c.events)) << c.name;
  }
}

TEST_F(ReaderPoolTest, TheLogStartsAgainThoughReadsAlwaysOverlap) {
  // Three readers in a loop, each holding its snapshot a while: at every moment one of them
  // holds the log, which therefore never starts again by itself.
  constexpr int kPagesBeforeWait = 64;
  Datastore ds = open([](sqlite3*) { std::this_thread::sleep_for(3ms); }, kPagesBeforeWait);
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (ds.get_event_count("a", std::nullopt, std::nullopt)) ++reads; else ++failed;
      }
    });
  }
  int64_t largest_log = 0;
  // At least 400 commits, and as many more as it takes for the readers to have read 100 times
  // beside them: how many reads fit in 400 commits depends on the build and the machine.
  constexpr int kCommits = 400, kReads = 100;
  int commits = 0;
  while ((commits < kCommits || reads < kReads) && failed == 0) {
    ASSERT_TRUE(ds.insert_events("a", {make_event(commits * kSec, kSec, {{"n", std::string(200, 'x')}})}).has_value());
    ASSERT_TRUE(ds.force_commit().has_value());
    ++commits;
    largest_log = std::max<int64_t>(largest_log, std::filesystem::file_size(db.string() + "-wal"));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(*ds.get_event_count("a", std::nullopt, std::nullopt), commits);
  // Each commit adds pages; a log that never started again would hold them all.
  const int64_t page = 4096 + 24;
  EXPECT_LT(largest_log, 4 * kPagesBeforeWait * page) << "the log grew to " << largest_log / page << " pages";
}

// The bytes of a finished export.
std::string contents(const StagingFile& file) {
  std::string out;
  char buf[65536];
  if (!platform::rewind(file.fd())) return "error: cannot rewind the export";
  for (;;) {
    auto n = platform::read_some(file.fd(), buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

StagingFile staging_file() {
  auto file = StagingFile::create_anonymous();
  if (!file) throw std::runtime_error(file.error());
  return std::move(*file);
}

// The export as the worker writes it in its own transaction.
std::string worker_export(const Datastore& ds, DatastoreCommand request) {
  auto reply = ds.request(std::move(request));
  if (!reply) return "error: " + reply.error().text();
  if (auto* json = std::get_if<response::Export>(&*reply)) return contents(json->file);
  return contents(std::get<response::ExportCsv>(*reply).file);
}

TEST_F(ReaderPoolTest, ExportsAreWrittenBesideTheWorkerFromOneSnapshot) {
  // Once holding is on, each export waits on its reader, snapshot taken, until the test lets go.
  Gate gate;
  gate.hold(false);
  Datastore ds = open(gate.hook());
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  std::vector<Event> events;
  for (int i = 0; i < 300; ++i)
    events.push_back(make_event(i * kSec, kSec, {{"title", std::string(i % 7, 'x')}, {"n", i}, {"=f", "-1"}}));
  ASSERT_TRUE(ds.insert_events("a", events).has_value());
  ASSERT_TRUE(ds.insert_events("b", {make_event(5 * kSec, 2 * kSec)}).has_value());
  // Answered, not committed: the export's plan commits them first.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ds.heartbeat("b", make_event((400 + i) * kSec, 0), 2).has_value());

  // The same bytes as the worker's own export, for each kind.
  struct Case {
    std::string name;
    std::function<std::string()> beside;
    std::function<DatastoreCommand()> on_worker;
  };
  const auto t = [](int64_t s) { return models::DateTime::from_parts(s, 0); };
  const Case cases[] = {
      {"every bucket", [&] { return contents(ds.export_to_file(std::nullopt, staging_file())->first); },
       [&] { return command::ExportToFile{std::nullopt, staging_file()}; }},
      {"one bucket", [&] { return contents(ds.export_to_file("b", staging_file())->first); },
       [&] { return command::ExportToFile{"b", staging_file()}; }},
      {"csv", [&] { return contents(*ds.export_csv_to_file("a", {}, {}, {}, staging_file())); },
       [&] { return command::ExportCsvToFile{{}, "a", staging_file(), {}, {}}; }},
      {"csv in a range, limited",
       [&] { return contents(*ds.export_csv_to_file("a", t(100), t(200), 10, staging_file())); },
       [&] { return command::ExportCsvToFile{10, "a", staging_file(), t(100), t(200)}; }},
  };
  for (const Case& c : cases) {
    std::string beside = c.beside();
    EXPECT_EQ(beside, worker_export(ds, c.on_worker())) << c.name;
    EXPECT_GT(beside.size(), 100u) << c.name;
  }
  EXPECT_NE(cases[1].beside().find("\"duration\":4.0"), std::string::npos) << "the merged heartbeats";
  EXPECT_EQ(ds.export_to_file("gone", staging_file()).error(), DatastoreError::no_such_bucket("gone"));
  EXPECT_EQ(ds.export_csv_to_file("gone", {}, {}, {}, staging_file()).error(), DatastoreError::no_such_bucket("gone"));
  const std::string before = cases[0].beside();

  // More exports than may be written at once, held in their snapshots or waiting their turn.
  gate.hold(true);
  constexpr size_t kExports = ReaderPool::kExportsAtOnce + 2;
  std::vector<std::future<std::string>> exports;
  for (size_t i = 0; i < kExports; ++i) exports.push_back(std::async(std::launch::async, cases[0].beside));
  Gate::LetGoAtExit let_go{gate};
  ASSERT_TRUE(gate.wait_holding(ReaderPool::kExportsAtOnce)) << gate.holding() << " exports reached their snapshot";
  // Heartbeats, inserts and commits are answered while every export is held.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ds.heartbeat("b", make_event((500 + i) * kSec, 0, {{"i", i}}), 0));
  ASSERT_TRUE(ds.insert_events("a", {make_event(1000 * kSec, kSec)}).has_value());
  ASSERT_TRUE(ds.force_commit().has_value());
  EXPECT_EQ(committed("b"), 22);
  gate.let_go();
  // The held exports hold what their snapshot held; those that waited their turn took theirs
  // after the commit.
  const std::string after = cases[0].beside();
  size_t old_snapshots = 0, new_snapshots = 0;
  for (auto& e : exports) {
    std::string doc = e.get();
    old_snapshots += doc == before;
    new_snapshots += doc == after;
  }
  EXPECT_EQ(old_snapshots, ReaderPool::kExportsAtOnce);
  EXPECT_EQ(new_snapshots, kExports - ReaderPool::kExportsAtOnce);
}

TEST_F(ReaderPoolTest, AnExportAfterAFailedCommitHoldsTheAnsweredWrites) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  WorkerTuning tuning;
  tuning.commit_interval = std::chrono::hours(1);
  tuning.max_uncommitted_events = 1'000'000;
  tuning.refuse_commit = [refuse] { return refuse->load(); };
  Datastore ds = spawn_worker_tuned(DatastoreMethod::file(db), {}, tuning);
  ASSERT_TRUE(ds.create_bucket(make_bucket("a")).has_value());
  refuse->store(true);
  ASSERT_TRUE(ds.insert_events("a", {make_event(0, kSec, {{"kept", 1}})}).has_value());
  // The export's commit fails: the worker, whose next transaction holds the answered write
  // again, writes the export.
  auto json = ds.export_to_file("a", staging_file());
  ASSERT_TRUE(json.has_value()) << json.error().debug_string();
  EXPECT_NE(contents(json->first).find("\"kept\":1"), std::string::npos) << contents(json->first);
  auto csv = ds.export_csv_to_file("a", {}, {}, {}, staging_file());
  ASSERT_TRUE(csv.has_value()) << csv.error().debug_string();
  EXPECT_EQ(contents(*csv), "id,timestamp,duration,kept\r\n1,1970-01-01T00:00:00+00:00,1.000000000,1\r\n");
  EXPECT_EQ(committed("a"), 0);
  refuse->store(false);
}

}  // namespace
}  // namespace hl::datastore
