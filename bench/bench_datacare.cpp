// Data care benchmarks: the JSON and CSV exports of one bucket of 1,000,000 events against one
// SELECT of the same rows into memory, and heartbeats with and without 20 privacy rules.
//
// Exports go through the Datastore handle into an anonymous staging file, as the export
// endpoints send them; the resident memory is sampled while each export runs. The summary at
// the end prints the ratios the targets are stated in.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/datastore/sqlite.h"
#include "hl/datastore/staging_file.h"
#include "hl/models/log.h"

namespace {

namespace fs = std::filesystem;
using hl::datastore::Datastore;
using hl::datastore::StagingFile;
using hl::datastore::sqlite::Connection;
using hl::models::Bucket;
using hl::models::DateTime;
using hl::models::Event;
using hl::models::Json;

// Times here are int64 nanoseconds since the Unix epoch. kT0 is 1.7e18, and a million one-second
// steps add only 1e15, so every sum stays well below the int64 limit of about 9.2e18.
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 1'700'000'000 * kSec;
constexpr int64_t kExportEvents = 1'000'000;
constexpr int64_t kHeartbeats = 100'000;
// The start of this name decides which bucket_prefix values in twenty_rules fit, so renaming the
// bucket changes what the rules benchmarks measure.
const std::string kBucket = "aw-watcher-window_bench";

// The directory is made on the first call and the same path is returned afterwards. The process id
// keeps concurrent runs apart, and remove_all clears what an earlier process with the same id left
// behind.
fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("hl-bench-datacare-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The keys tie the benchmarks to print_summary, which looks up the same strings. A name that never
// ran yields an empty list there, not an error.
std::map<std::string, std::vector<double>> g_seconds;  // wall time of each run, by benchmark
std::map<std::string, double> g_rss_growth_mb;         // largest growth seen, by benchmark

// Runs under one name add to one list, so the three separate registrations of each heartbeat
// variant end up in a single median.
void record(const std::string& name, double secs) { g_seconds[name].push_back(secs); }

// Sorts its own copy, so the recorded order is kept. An even count gives the upper middle value:
// {1, 2, 3, 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Bucket make_bucket(const std::string& id) {
  Bucket b;
  b.id = id;
  b.type = "currentwindow";
  b.client = "bench";
  b.hostname = "host";
  return b;
}

// The app is "browser" for every seventh i and the title changes every 50, so events 1 to 6 carry
// equal data while 0 and 7 differ from them. The quotes in the title make the writers do some
// escaping.
Json window_data(int64_t i) {
  return Json{{"app", i % 7 == 0 ? "browser" : "editor"},
              {"title", "file-" + std::to_string(i / 50) + ".cpp - editor \"main\""}};
}

// The first two fields of statm are the total and the resident size, both in pages, hence the
// multiplication. If the file can't be read the result is 0.
int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Samples the resident set every 2 ms while alive; growth() is the peak over the start.
class RssSampler {
 public:
  RssSampler() : start_(resident_bytes()), peak_(start_), thread_([this] {
    while (!stop_.load()) {
      // Only the sampling thread writes peak_ after construction, so this separate load and store
      // can't lose an update. A spike that falls between two samples goes unseen.
      peak_ = std::max<int64_t>(peak_.load(), resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~RssSampler() { finish(); }
  // Ends the sampling: the thread is joined before peak_ is read, so the figure is final. It can't
  // be negative, because peak_ starts at start_ and only rises.
  double growth_mb() {
    finish();
    return static_cast<double>(peak_.load() - start_) / (1024.0 * 1024.0);
  }

 private:
  // May run twice, from growth_mb() and again from the destructor; joinable() makes the second
  // call do nothing. Destroying a thread that was not joined would terminate the program.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t start_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  // Must stay the last member. Members are initialized in declaration order, and the thread reads
  // peak_ and stop_ as soon as it starts.
  std::thread thread_;
};

// The database with one bucket of 1,000,000 events, built once with plain SQL in one transaction.
fs::path export_db() {
  // Built by whichever benchmark asks first, and each one asks before its timed loop. A failure
  // aborts the program, since no later figure would mean anything.
  static fs::path path = [] {
    fs::path p = bench_dir() / "export.db";
    {
      // The store creates the tables and the bucket row, then closes before the plain connection
      // below writes to the same file.
      Datastore ds(p, false);
      if (!ds.create_bucket(make_bucket(kBucket))) std::abort();
      ds.close();
    }
    auto conn = Connection::open(p.string(), SQLITE_OPEN_READWRITE);
    // Without an explicit transaction SQLite would commit each of the million inserts on its own.
    if (!conn || !conn->execute_batch("BEGIN")) std::abort();
    auto st = conn->prepare(
        "INSERT INTO events(bucketrow, starttime, endtime, data) "
        "VALUES ((SELECT id FROM buckets WHERE name = ?1), ?2, ?3, ?4)");
    if (!st) std::abort();
    for (int64_t i = 0; i < kExportEvents; ++i) {
      // Events lie end to end without overlap: each lasts one second less a nanosecond, so event 0
      // ends just before event 1 starts.
      int64_t start = kT0 + i * kSec;
      (void)st->bind(1, kBucket);
      (void)st->bind(2, start);
      (void)st->bind(3, start + kSec - 1);
      (void)st->bind(4, hl::models::to_json_text(window_data(i)));
      if (!st->run()) std::abort();
      // SQLite accepts new bindings only after a reset, and the results of the bind calls above
      // are ignored.
      st->reset();
    }
    if (!conn->execute_batch("COMMIT")) std::abort();
    return p;
  }();
  return path;
}

// The bound: the rows the exports write, read with one SELECT into memory and discarded.
void BM_SelectIntoMemory(benchmark::State& state) {
  auto conn = Connection::open(export_db().string(), SQLITE_OPEN_READONLY);
  if (!conn) return state.SkipWithError("open failed");
  // Owns its text, because the pointer SQLite returns for a column is valid only until the next
  // step.
  struct Row {
    int64_t id, start, end;
    std::string data;
  };
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Preparing is part of the timed span. INDEXED BY makes SQLite use this index or refuse the
    // statement, and the full int64 range bound below lets every row through.
    auto st = conn->prepare(
        "SELECT id, starttime, endtime, data FROM events INDEXED BY events_bucketrow_starttime_endtime_index "
        "WHERE bucketrow = (SELECT id FROM buckets WHERE name = ?1) AND endtime >= ?2 AND starttime <= ?3 "
        "ORDER BY starttime DESC, endtime ASC, id ASC");
    (void)st->bind(1, kBucket);
    (void)st->bind(2, std::numeric_limits<int64_t>::min());
    (void)st->bind(3, std::numeric_limits<int64_t>::max());
    std::vector<Row> rows;
    while (*st->step())
      rows.push_back(Row{st->column_int64(0), st->column_int64(1), st->column_int64(2),
                         std::string(st->column_text(3))});
    // Guards the bound: a short read would make the SELECT look faster and the export ratios worse
    // than they are.
    if (rows.size() != static_cast<size_t>(kExportEvents)) return state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows.data());
    // Freeing the rows happens before the clock is read, so it counts towards the SELECT.
    rows.clear();
    record("select", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kExportEvents);
}

void run_export(benchmark::State& state, const std::string& name, bool csv) {
  Datastore ds(export_db(), false);
  if (!ds.get_bucket(kBucket)) return state.SkipWithError("bucket missing");
  for (auto _ : state) {
    // Each iteration needs a new file, since the export call takes it over by move. It is created
    // before the sampler and the clock start.
    auto file = StagingFile::create_anonymous();
    if (!file) return state.SkipWithError(file.error().c_str());
    RssSampler rss;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = csv ? ds.export_csv_to_file(kBucket, {}, {}, {}, std::move(*file)).has_value()
                  : ds.export_to_file(kBucket, std::move(*file)).has_value();
    // Read before growth_mb(), which may wait up to a sampling interval for the thread to stop.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double growth = rss.growth_mb();
    if (!ok) return state.SkipWithError("export failed");
    record(name, secs);
    // The summary keeps the worst iteration, while the counter below shows the latest one.
    g_rss_growth_mb[name] = std::max(g_rss_growth_mb[name], growth);
    state.counters["rss_growth_MB"] = growth;
  }
  state.SetItemsProcessed(state.iterations() * kExportEvents);
  ds.close();
}

void BM_JsonExport(benchmark::State& state) { run_export(state, "json", false); }
void BM_CsvExport(benchmark::State& state) { run_export(state, "csv", true); }

// 20 rules of the kinds a user keeps: most apply to this bucket and test its title, some belong
// to other buckets, some name fields that window events lack. None matches, so every rule is
// looked at for every heartbeat.
std::string twenty_rules() {
  Json rules = Json::array();
  const char* title_patterns[] = {"(?i)bank",         "(?i)paypal|stripe",  "password",       "(?i)private browsing",
                                  "\\bssn\\b",        "[0-9]{4}-[0-9]{4}-[0-9]{4}", "(?i)incognito", "salary",
                                  "(?i)medical|health", "^Secret:",         "(?i)tax return",  "divorce",
                                  "(?i)\\bdating\\b", "token=[A-Za-z0-9]+"};
  // These 14 rules and the two groups of three below make the 20 that the benchmark arguments and
  // the summary text name; keep them in step.
  for (const char* p : title_patterns)
    rules.push_back({{"enabled", true}, {"field", "title"}, {"pattern", p}, {"action", "drop"}});
  // None of these prefixes begins kBucket.
  for (const char* prefix : {"aw-watcher-web", "aw-watcher-afk", "aw-watcher-vim"})
    rules.push_back({{"enabled", true}, {"bucket_prefix", prefix}, {"field", "url"}, {"pattern", "(?i)bank"},
                     {"action", "drop"}});
  // This prefix does begin kBucket, but window_data sets only app and title.
  for (const char* field : {"url", "browser.tab.url", "file"})
    rules.push_back({{"enabled", true}, {"bucket_prefix", "aw-watcher-window"}, {"field", field},
                     {"pattern", "secret"}, {"action", "redact"}, {"replacement", "[hidden]"}});
  return rules.dump();
}

// 100,000 heartbeats through the handle, as the datastore's own heartbeat benchmark sends them,
// without and with the 20 rules; into a private in-memory database (no disk waits, so the
// rules' share shows most) or a file.
void BM_Heartbeats(benchmark::State& state) {
  // The argument is only a switch: any value above 0 stores all 20 rules.
  const bool with_rules = state.range(0) > 0;
  const bool on_file = state.range(1) > 0;
  // Keeps counting across the separate registrations, so every file run gets a new database.
  static int run = 0;
  for (auto _ : state) {
    Datastore ds = on_file ? Datastore(bench_dir() / ("heartbeats-" + std::to_string(run++) + ".db"), false)
                           : Datastore::spawn_worker(hl::datastore::DatastoreMethod::memory(), {});
    if (!ds.create_bucket(make_bucket(kBucket))) return state.SkipWithError("create failed");
    if (with_rules && !ds.set_key_value("settings.privacy_filters", twenty_rules()))
      return state.SkipWithError("rules not stored");
    // Commits the setup first, so that its pending writes don't fall into the timed span.
    if (!ds.force_commit()) return state.SkipWithError("commit failed");
    // The summary uses this clock. The library's own time for the benchmark also includes the
    // setup above and the close below.
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kHeartbeats; ++i) {
      Event e;
      e.timestamp = DateTime::from_unix_nanos(kT0 + i * kSec);
      e.data = window_data(i);
      if (!ds.heartbeat(kBucket, std::move(e), 5.0)) return state.SkipWithError("heartbeat failed");
    }
    record(fmt::format("heartbeats-{}-{}", on_file ? "file" : "memory", with_rules ? 20 : 0),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ds.close();
  }
  state.SetItemsProcessed(state.iterations() * kHeartbeats);
}

// The rules' own cost on the same 100,000 heartbeats: the worker's dry run, in batches of 1,000.
void BM_PrivacyPreview(benchmark::State& state) {
  const bool with_rules = state.range(0) > 0;
  Datastore ds = Datastore::spawn_worker(hl::datastore::DatastoreMethod::memory(), {});
  if (with_rules && !ds.set_key_value("settings.privacy_filters", twenty_rules()))
    return state.SkipWithError("rules not stored");
  // One batch is refilled for all 100 calls. Filling it is timed in both variants, so it cancels
  // out when print_summary subtracts them.
  std::vector<Event> batch(1000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kHeartbeats; i += 1000) {
      for (int64_t j = 0; j < 1000; ++j) {
        batch[static_cast<size_t>(j)].timestamp = DateTime::from_unix_nanos(kT0 + (i + j) * kSec);
        batch[static_cast<size_t>(j)].data = window_data(i + j);
      }
      auto out = ds.preview_privacy_filter(kBucket, batch);
      // No rule matches, so every event must come back.
      if (!out || out->size() != batch.size()) return state.SkipWithError("preview failed");
    }
    record(with_rules ? "preview-20" : "preview-0",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ds.close();
}

BENCHMARK(BM_SelectIntoMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CsvExport)->Unit(benchmark::kMillisecond)->Iterations(3);
// Alternating runs, so that both variants meet the same machine load and disk.
BENCHMARK(BM_Heartbeats)
    ->ArgsProduct({{0, 20}, {0}})
    ->ArgsProduct({{0, 20}, {0}})
    ->ArgsProduct({{0, 20}, {0}})
    ->ArgsProduct({{0, 20}, {1}})
    ->ArgsProduct({{0, 20}, {1}})
    ->ArgsProduct({{0, 20}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PrivacyPreview)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reads what the benchmarks recorded, so it must run after them.
void print_summary() {
  double select = median(g_seconds["select"]);
  double json = median(g_seconds["json"]);
  double csv = median(g_seconds["csv"]);
  std::printf("\nSummary (medians)\n");
  std::printf("  SELECT of 1,000,000 rows into memory: %.3f s\n", select);
  std::printf("  JSON export: %.3f s = %.2fx the SELECT (target at most 2x); RSS growth %.1f MB (target under 20)\n",
              json, json / select, g_rss_growth_mb["json"]);
  // The JSON bound is twice the SELECT, so the target of 3x allows six SELECTs. With a SELECT of
  // 0.5 s and a CSV export of 2.4 s this prints 4.80x and 2.40x.
  std::printf("  CSV export:  %.3f s = %.2fx the SELECT, %.2fx the JSON bound (target at most 3x); RSS growth %.1f MB\n",
              csv, csv / select, csv / (2 * select), g_rss_growth_mb["csv"]);
  for (const char* where : {"memory", "file"}) {
    double hb0 = median(g_seconds[fmt::format("heartbeats-{}-0", where)]);
    double hb20 = median(g_seconds[fmt::format("heartbeats-{}-20", where)]);
    // With 2.0 s without rules and 2.1 s with them, this prints +5.0%.
    std::printf("  100,000 heartbeats (%s): %.3f s without rules, %.3f s with 20 rules: %+.1f%% (target under 10%%)\n",
                where, hb0, hb20, (hb20 / hb0 - 1) * 100);
  }
  // The difference removes building the events and the trip through the handle, which both
  // variants share.
  double rules_cost = median(g_seconds["preview-20"]) - median(g_seconds["preview-0"]);
  std::printf("  the 20 rules' own cost on 100,000 heartbeats: %.3f s = %.1f%% of the in-memory heartbeats\n",
              rules_cost, 100 * rules_cost / median(g_seconds["heartbeats-memory-0"]));
}

}  // namespace

int main(int argc, char** argv) {
  // Keeps lesser log messages out of the timed work and the printed figures.
  hl::log::set_max_level(hl::log::Level::Error);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing after the results are printed.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
