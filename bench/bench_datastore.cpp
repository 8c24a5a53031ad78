// Datastore benchmarks: heartbeats through the handle against the same statements issued
// directly, from one and from eight threads, and range reads of a bucket of 5,000,000 events.
//
// Everything runs on files in one temporary folder, so the handle and its bound share the file
// system. The summary at the end prints the ratios the targets are stated in.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../hl-datastore/src/range.h"  // the index choice, to show the plan of the query that runs
#include "hl/datastore/datastore.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/log.h"

namespace {

namespace fs = std::filesystem;
using hl::datastore::Datastore;
using hl::datastore::sqlite::Connection;
using hl::models::Bucket;
using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;

constexpr int64_t kSec = 1'000'000'000;
constexpr int kDataChangeEvery = 50;  // a watcher's data changes now and then: an INSERT
constexpr int64_t kBigBucketEvents = 5'000'000;

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("hl-bench-datastore-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::mutex g_mu;
std::map<std::string, double> g_rates;  // heartbeats per second by benchmark

void record(const std::string& name, double rate) {
  std::lock_guard lk(g_mu);
  g_rates[name] = rate;
}

Bucket make_bucket(const std::string& id) {
  Bucket b;
  b.id = id;
  b.type = "currentwindow";
  b.client = "bench";
  b.hostname = "host";
  return b;
}

Json window_data(int64_t i) {
  return Json{{"app", "editor"}, {"title", "file-" + std::to_string(i / kDataChangeEvery) + ".cpp - editor"}};
}

// One watcher's stream: a heartbeat per second, the title changing every 50th.
Event heartbeat_at(int64_t i) {
  Event e;
  e.timestamp = DateTime::from_unix_nanos(1'700'000'000 * kSec + i * kSec);
  e.data = window_data(i);
  return e;
}

// ---- heartbeats through the handle ----

// Each of `threads` threads feeds a bucket of its own for a fixed time; the rate is the total
// over the wall time.
void BM_HeartbeatHandle(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  static int run = 0;
  for (auto _ : state) {
    Datastore ds = state.range(1) ? Datastore::spawn_worker(hl::datastore::DatastoreMethod::memory(), {})
                                  : Datastore(bench_dir() / ("handle-" + std::to_string(run++) + ".db"), false);
    for (int t = 0; t < threads; ++t) {
      if (auto r = ds.create_bucket(make_bucket("window-" + std::to_string(t))); !r) {
        state.SkipWithError(r.error().debug_string().c_str());
        return;
      }
    }
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<int64_t> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        Datastore mine = ds;
        std::string id = "window-" + std::to_string(t);
        while (!go.load()) std::this_thread::yield();
        int64_t i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (!mine.heartbeat(id, heartbeat_at(i++), 5.0)) {
            failed = true;
            break;
          }
        }
        counts[static_cast<size_t>(t)] = i;
      });
    }
    auto started = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ds.close();
    if (failed) state.SkipWithError("a heartbeat failed");
    int64_t total = 0;
    for (int64_t c : counts) total += c;
    state.SetIterationTime(secs);
    state.counters["hb_per_s"] = static_cast<double>(total) / secs;
    record((state.range(1) ? "memory x" : "handle x") + std::to_string(threads), static_cast<double>(total) / secs);
  }
}
BENCHMARK(BM_HeartbeatHandle)->ArgNames({"threads", "memory"})->Args({1, 0})->Args({8, 0})->Args({1, 1})->Args({8, 1})->Iterations(1)->UseManualTime();

// A request that touches no table: what the round trip to the worker costs by itself.
void BM_RoundTrip(benchmark::State& state) {
  Datastore ds(bench_dir() / "roundtrip.db", false);
  (void)ds.create_bucket(make_bucket("b"));
  for (auto _ : state) benchmark::DoNotOptimize(ds.get_bucket("b"));
  ds.close();
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

// ---- the same statements issued directly ----

// The statements the store runs for a heartbeat, on a connection set up like the worker's and
// committing by the same rule (more than 100 events, or 15 s).
void BM_HeartbeatDirectSql(benchmark::State& state) {
  auto path = bench_dir() / "direct.db";
  fs::remove(path);
  {
    // The schema comes from the datastore itself.
    Datastore ds(path, false);
    if (!ds.create_bucket(make_bucket("window-0"))) state.SkipWithError("create_bucket failed");
    ds.close();
  }
  auto c = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  Connection conn = std::move(*c);
  (void)conn.set_busy_timeout(5000);
  (void)conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL");
  int64_t bid = 1;
  int64_t i = 0;
  int64_t last_id = 0;
  int64_t last_start = 0;
  uint64_t uncommitted = 0;
  auto tx_start = std::chrono::steady_clock::now();
  (void)conn.execute_batch("BEGIN IMMEDIATE");
  std::string data;
  for (auto _ : state) {
    Event hb = heartbeat_at(i);
    data = hl::models::to_json_text(hb.data);
    int64_t start = *hb.timestamp.unix_nanos();
    if (i % kDataChangeEvery == 0) {
      auto st = conn.prepare_cached(
          "INSERT OR REPLACE INTO events(bucketrow, id, starttime, endtime, data) "
          "VALUES (?1, CASE WHEN EXISTS (SELECT 1 FROM events WHERE id = ?2 AND bucketrow <> ?1) "
          "THEN NULL ELSE ?2 END, ?3, ?4, ?5)");
      st->bind(1, bid);
      st->bind_null(2);
      st->bind(3, start);
      st->bind(4, start);
      st->bind(5, data);
      (void)st->run();
      last_id = conn.last_insert_rowid();
      last_start = start;
    } else {
      auto st = conn.prepare_cached(
          "UPDATE events SET starttime = ?2, endtime = ?3, data = ?4 WHERE bucketrow = ?1 AND id = ?5");
      st->bind(1, bid);
      st->bind(2, last_start);
      st->bind(3, start);
      st->bind(4, data);
      st->bind(5, last_id);
      (void)st->run();
    }
    ++i;
    if (++uncommitted > 100 || std::chrono::steady_clock::now() - tx_start > std::chrono::seconds(15)) {
      (void)conn.execute_batch("COMMIT");
      (void)conn.execute_batch("BEGIN IMMEDIATE");
      uncommitted = 0;
      tx_start = std::chrono::steady_clock::now();
    }
  }
  (void)conn.execute_batch("COMMIT");
  state.counters["hb_per_s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeartbeatDirectSql)->MinTime(3.0)->UseRealTime();

// ---- range reads of a long bucket ----

constexpr int64_t kEventSpacing = 5 * kSec;  // one event every 5 s, 4 s long
constexpr int64_t kFirstStart = 1'600'000'000 * kSec;

fs::path big_db() { return bench_dir() / "big.db"; }

// Writes the 5,000,000 events directly (the handle would take minutes for no insight), then
// lets the datastore open and check the file.
void build_big_db() {
  static bool built = false;
  if (built) return;
  built = true;
  auto path = big_db();
  {
    Datastore ds(path, false);
    (void)ds.create_bucket(make_bucket("big"));
    (void)ds.create_bucket(make_bucket("small"));
    ds.close();
  }
  auto conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  (void)conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN");
  auto st = conn->prepare("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (?1, ?2, ?3, ?4)");
  std::string data;
  for (int64_t n = 0; n < kBigBucketEvents; ++n) {
    int64_t start = kFirstStart + n * kEventSpacing;
    data = hl::models::to_json_text(window_data(n));
    st->bind(1, int64_t{1});
    st->bind(2, start);
    st->bind(3, start + 4 * kSec);
    st->bind(4, data);
    (void)st->run();
  }
  st = hl::datastore::sqlite::Statement();
  (void)conn->execute_batch("COMMIT; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)");
}

int64_t big_last_end() { return kFirstStart + (kBigBucketEvents - 1) * kEventSpacing + 4 * kSec; }

// Tells when the worker's integrity check has finished, so that timing starts on a quiet file.
struct IntegrityWatch : hl::log::Sink {
  std::atomic<bool> done{false};
  void write(const hl::log::Record& r) override {
    if (r.message.find("integrity check") != std::string_view::npos) done = true;
  }
};

Datastore& big_store() {
  static Datastore* ds = [] {
    build_big_db();
    auto watch = std::make_shared<IntegrityWatch>();
    hl::log::set_max_level(hl::log::Level::Info);
    hl::log::add_sink(watch);
    auto opened = std::chrono::steady_clock::now();
    auto* store = new Datastore(big_db(), false);
    (void)store->get_buckets();  // waits for the open, which loads the bucket bounds
    std::printf("open of the 5,000,000-event file: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count());
    for (int i = 0; i < 600 && !watch->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hl::log::remove_sink(watch);
    hl::log::set_max_level(hl::log::Level::Warn);
    return store;
  }();
  return *ds;
}

void BM_GetEventsLastHour(benchmark::State& state) {
  Datastore& ds = big_store();
  std::optional<uint64_t> limit;
  if (state.range(0) > 0) limit = static_cast<uint64_t>(state.range(0));
  auto end = DateTime::from_unix_nanos(big_last_end());
  auto start = DateTime::from_unix_nanos(big_last_end() - 3600 * kSec);
  size_t n = 0;
  for (auto _ : state) {
    auto r = ds.get_events("big", start, end, limit);
    if (!r) {
      state.SkipWithError(r.error().debug_string().c_str());
      break;
    }
    n = r->size();
  }
  state.counters["events"] = static_cast<double>(n);
}
BENCHMARK(BM_GetEventsLastHour)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: how many days before the bucket's end the counted day ends.
void BM_EventCountOneDay(benchmark::State& state) {
  Datastore& ds = big_store();
  int64_t back = state.range(0);
  auto end = DateTime::from_unix_nanos(big_last_end() - back * 86400 * kSec);
  auto start = DateTime::from_unix_nanos(big_last_end() - (back + 1) * 86400 * kSec);
  int64_t n = 0;
  for (auto _ : state) {
    auto r = ds.get_event_count("big", start, end);
    if (!r) {
      state.SkipWithError(r.error().debug_string().c_str());
      break;
    }
    n = *r;
  }
  state.counters["count"] = static_cast<double>(n);
}
BENCHMARK(BM_EventCountOneDay)->ArgName("days_back")->Arg(0)->Arg(10)->Arg(140)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_plan(const std::string& title, const std::string& sql) {
  if (!fs::exists(big_db())) return;
  auto conn = Connection::open(big_db().string(), SQLITE_OPEN_READONLY);
  if (!conn) return;
  auto st = conn->prepare("EXPLAIN QUERY PLAN " + sql);
  std::printf("%s\n  %s\n", title.c_str(), sql.c_str());
  if (!st) {
    std::printf("  (plan failed: %s)\n", st.error().text().c_str());
    return;
  }
  while (*st->step()) std::printf("  plan: %s\n", std::string(st->column_text(3)).c_str());
}

void print_summary() {
  std::printf("\n== Summary\n");
  auto get = [](const std::string& k) {
    auto it = g_rates.find(k);
    return it == g_rates.end() ? 0.0 : it->second;
  };
  double one = get("handle x1"), eight = get("handle x8"), direct = get("direct");
  std::printf("heartbeats, handle, 1 thread : %10.0f /s (target >= 100000)\n", one);
  std::printf("heartbeats, direct statements: %10.0f /s\n", direct);
  if (direct > 0) std::printf("handle / direct              : %10.2f (target >= 0.50)\n", one / direct);
  std::printf("heartbeats, handle, 8 threads: %10.0f /s\n", eight);
  if (one > 0) std::printf("8 threads / 1 thread         : %10.2f (target >= 0.80)\n", eight / one);

  if (!fs::exists(big_db())) return;
  int64_t end = big_last_end(), start = end - 3600 * kSec;
  Bucket big;
  big.metadata.start = DateTime::from_unix_nanos(kFirstStart);
  big.metadata.end = DateTime::from_unix_nanos(end);
  auto table = [&](int64_t a, int64_t b, bool limited) {
    return std::string(hl::datastore::event_table_expression(6, big, a, b, limited));
  };
  auto range_read = [&](int64_t a, int64_t b, const char* limit) {
    return fmt::format(
        "SELECT id, starttime, endtime, data FROM {} WHERE bucketrow = 1 AND endtime >= {} AND starttime <= {} "
        "ORDER BY starttime DESC, endtime ASC, id ASC LIMIT {}",
        table(a, b, std::string_view(limit) != "-1"), a, b, limit);
  };
  print_plan("get_events, last hour, no limit:", range_read(start, end, "-1"));
  print_plan("get_events, last hour, limit 100:", range_read(start, end, "100"));
  for (int64_t back : {0, 10, 140}) {
    int64_t b = end - back * 86400 * kSec, a = b - 86400 * kSec;
    print_plan(fmt::format("event count, the day ending {} days before the bucket's end:", back),
               fmt::format("SELECT count(*) FROM {} WHERE bucketrow = 1 AND endtime >= {} AND starttime <= {}",
                           table(a, b, false), a, b));
  }
}

// Records the direct rate from the benchmark's own counter.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().starts_with("BM_HeartbeatDirectSql")) {
        auto it = r.counters.find("hb_per_s");
        if (it != r.counters.end()) record("direct", it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  hl::log::set_max_level(hl::log::Level::Warn);
  hl::log::add_sink(hl::log::stderr_sink());
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
