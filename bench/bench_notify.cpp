// One check cycle of hl-notify (today's time per category with the built-in rules, as the
// threshold monitor and the check-ins ask for it) against the real server over HTTP, on a
// datastore holding a year of 5-second window and idle-state events, and on one holding only
// the day asked for, each an SQLite file as the desktop program keeps it. The server's query
// cache is off, so every cycle runs the query.
//
// HL_BENCH_NOTIFY_DAYS sets the length of the long history (default 365).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/datastore/datastore.h"
#include "hl/models/log.h"
#include "hl/notify/categories.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/server.h"

namespace {

using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;
namespace ep = hl::server::endpoints;

constexpr int64_t kEnd = 1'735'689'600;  // 2025-01-01T00:00:00Z: the history ends here
constexpr const char* kHost = "bench-host";

const char* const kApps[10][2] = {
    {"vim", "main.cpp"},        {"libreoffice", "report.odt"}, {"Firefox", "GitHub - Firefox"},
    {"Firefox", "YouTube"},     {"Spotify", "Playlist"},       {"Slack", "general"},
    {"Thunderbird", "Inbox"},   {"Gimp", "image.png"},         {"terminal", "build"},
    {"nautilus", "Home"},
};

class SystemClockAt final : public hl::notify::Clock {
 public:
  DateTime now() const override { return DateTime::from_parts(kEnd - 6 * 3600, 0); }  // 18:00 of the last day
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  const date::time_zone* zone() const override { return nullptr; }
};

// A server over a datastore holding `days` days of events ending at kEnd.
struct History {
  // A file in the scratch folder, as the desktop program keeps it (a year does not belong in memory).
  explicit History(int64_t days) {
    const auto db = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / ("history-" + std::to_string(days) + ".db");
    hl::datastore::Datastore d = hl::datastore::Datastore::spawn_worker(hl::datastore::DatastoreMethod::file(db), {});
    for (std::string kind : {"window", "afk"}) {
      hl::models::Bucket b;
      b.id = "hl-watcher-" + kind + "_" + kHost;
      b.type = kind;
      b.client = "bench";
      b.hostname = kHost;
      (void)d.create_bucket(b);
    }
    std::vector<Event> window, afk;
    uint64_t state = 12345;
    int current = 0;
    const int64_t start = kEnd - days * 86400;
    auto event = [](int64_t t, Json data) {
      Event e;
      e.timestamp = DateTime::from_parts(t, 0);
      e.duration = Duration::from_secs(5);
      e.data = std::move(data);
      return e;
    };
    for (int64_t t = start; t < kEnd; t += 5) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      if ((state >> 60) < 4) current = static_cast<int>((state >> 33) % 10);
      window.push_back(event(t, {{"app", kApps[current][0]}, {"title", kApps[current][1]}}));
      // 50 minutes active, 10 away, every hour.
      afk.push_back(event(t, {{"status", (t % 3600) < 3000 ? "not-afk" : "afk"}}));
      if (window.size() == 20'000) {
        (void)d.insert_events(std::string("hl-watcher-window_") + kHost, window);
        (void)d.insert_events(std::string("hl-watcher-afk_") + kHost, afk);
        window.clear();
        afk.clear();
      }
    }
    (void)d.insert_events(std::string("hl-watcher-window_") + kHost, window);
    (void)d.insert_events(std::string("hl-watcher-afk_") + kHost, afk);
    (void)d.force_commit();

    hl::server::HLConfig c = hl::server::HLConfig::defaults_for("default");
    c.port = 0;
    c.query_cache = false;
    auto st = std::make_unique<ep::ServerState>(d, std::nullopt, "bench");
    auto built = ep::build_server(std::move(st), std::move(c));
    task.emplace(ep::ServerTask::spawn(std::move(*built)));
    task->wait_until_listening(std::chrono::seconds(30));
    auto made = hl::client::blocking::HlClient::create("127.0.0.1", task->port(), "bench-" + std::to_string(days), std::nullopt);
    client.emplace(std::move(*made));
  }
  std::optional<ep::ServerTask> task;
  std::optional<hl::client::blocking::HlClient> client;
};

History& history(int64_t days) {
  static std::map<int64_t, std::unique_ptr<History>> made;
  auto& h = made[days];
  if (!h) h = std::make_unique<History>(days);
  return *h;
}

int64_t long_days() {
  const char* v = std::getenv("HL_BENCH_NOTIFY_DAYS");
  return v != nullptr ? std::max<int64_t>(1, std::atoll(v)) : 365;
}

std::mutex g_mu;
std::map<int64_t, double> g_ms;

void BM_CheckCycle(benchmark::State& state) {
  History& h = history(state.range(0));
  SystemClockAt clock;
  double all = 0;
  for (auto _ : state) {
    // A fresh instance has empty caches: every cycle asks the server.
    hl::notify::TimeQueries times(*h.client, kHost, clock);
    auto map = times.time_today(hl::notify::CategoryGrouping::TopLevel);
    if (!map) {
      state.SkipWithError(map.error().c_str());
      return;
    }
    all = map->at("All");
  }
  state.counters["active_s"] = all;
}
BENCHMARK(BM_CheckCycle)->ArgName("days")->Arg(1)->Apply([](benchmark::internal::Benchmark* b) { b->Arg(long_days()); })
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations == 0) continue;
      std::lock_guard lk(g_mu);
      g_ms[r.benchmark_name().find("days:1/") != std::string::npos ? 1 : long_days()] =
          r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(r.time_unit) /
          benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto scratch = std::filesystem::temp_directory_path() / ("hl-bench-notify-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  ::setenv("XDG_DATA_HOME", scratch.c_str(), 1);  // the client's lock files
  hl::log::set_max_level(hl::log::Level::Warn);
  hl::log::add_sink(hl::log::stderr_sink());
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double one = g_ms[1], year = g_ms[long_days()];
  std::printf("\n== Summary\n");
  std::printf("check cycle, history of 1 day      : %8.2f ms\n", one);
  std::printf("check cycle, history of %3lld days  : %8.2f ms (target < 500)\n", static_cast<long long>(long_days()), year);
  if (one > 0) std::printf("long / one day                     : %8.2f (target <= 2)\n", year / one);
  benchmark::Shutdown();
  std::filesystem::remove_all(scratch);
  return 0;
}
