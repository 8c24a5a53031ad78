// Query benchmarks on an in-memory datastore that the program fills itself: 30 days of window
// events (one per 5 s, 20 distinct app/title pairs) and AFK events, with 13 category rules.
//
// The canonical desktop query over one day stands beside a plain get_events of the same rows,
// the same query over 30 daily periods one by one, and the parser on programs of 1,000 and
// 10,000 statements. The summary at the end prints the ratios the targets are stated in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/models/log.h"
#include "hl/models/timeinterval.h"
#include "hl/query/lexer.h"
#include "hl/query/parser.h"
#include "hl/query/query.h"

namespace {

using hl::datastore::Datastore;
using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;
using hl::models::TimeInterval;

// Times fetching, querying and parsing; the first two share one datastore, filled from a fixed
// seed so that the events are the same in each run. Collector notes the time of each finished
// benchmark in g_ms while the usual console table is printed, and print_summary looks the figures
// up there by full benchmark name. The summary therefore has to come after the benchmarks, and its
// names have to follow the way they are registered.
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kStart = 1'700'006'400;  // a midnight UTC
constexpr int kDays = 30;
// 17,280 events a day, 518,400 over the 30 days.
constexpr int kEventsPerDay = 86400 / 5;

const char* const kApps[20][2] = {
    {"code", "main.cpp - project"},   {"code", "query.cpp - project"},  {"firefox", "Docs - Firefox"},
    {"firefox", "Mail - Firefox"},    {"firefox", "News - Firefox"},    {"terminal", "build"},
    {"terminal", "htop"},             {"slack", "general"},             {"slack", "random"},
    {"zoom", "Standup"},              {"spotify", "Playlist"},          {"thunderbird", "Inbox"},
    {"gimp", "image.png"},            {"inkscape", "drawing.svg"},      {"libreoffice", "report.odt"},
    {"libreoffice", "budget.ods"},    {"vlc", "movie.mkv"},             {"steam", "Library"},
    {"nautilus", "Home"},             {"settings", "Display"},
};

// Spliced into the query text as a list literal, so it has to be valid query source, with its
// inner quotes kept. Each entry pairs a category path with its rule.
const char* const kRules =
    "[[[\"Work\", \"Programming\"], {\"type\": \"regex\", \"regex\": \"code|terminal\"}],"
    " [[\"Work\", \"Programming\", \"Docs\"], {\"type\": \"regex\", \"regex\": \"Docs\"}],"
    " [[\"Work\", \"Mail\"], {\"type\": \"regex\", \"regex\": \"Mail|Inbox|thunderbird\"}],"
    " [[\"Work\", \"Chat\"], {\"type\": \"regex\", \"regex\": \"slack\"}],"
    " [[\"Work\", \"Meetings\"], {\"type\": \"regex\", \"regex\": \"zoom|Standup\"}],"
    " [[\"Work\", \"Office\"], {\"type\": \"regex\", \"regex\": \"libreoffice|report|budget\"}],"
    " [[\"Media\", \"Music\"], {\"type\": \"regex\", \"regex\": \"spotify|Playlist\"}],"
    " [[\"Media\", \"Video\"], {\"type\": \"regex\", \"regex\": \"vlc|movie\", \"ignore_case\": true}],"
    " [[\"Media\", \"Games\"], {\"type\": \"regex\", \"regex\": \"steam\"}],"
    " [[\"Media\", \"News\"], {\"type\": \"regex\", \"regex\": \"News\"}],"
    " [[\"Design\"], {\"type\": \"regex\", \"regex\": \"gimp|inkscape\"}],"
    " [[\"System\"], {\"type\": \"regex\", \"regex\": \"nautilus|settings\", \"select_keys\": [\"app\"]}],"
    " [[\"Uncategorized\"], {\"type\": \"none\"}]]";

// The order of the steps matters. Window events are cut to the active periods before the merge,
// because merged rows no longer tell when each stretch took place. Categorizing after the merge
// means the rules meet at most 20 rows, one per app/title pair, instead of thousands of events.
// The two bucket prefixes fit the ids that datastore() creates.
std::string canonical_query() {
  return std::string("events = flood(query_bucket(find_bucket(\"window_\")));\n") +
         "not_afk = flood(query_bucket(find_bucket(\"afk_\")));\n"
         "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
         "events = filter_period_intersect(events, not_afk);\n"
         "events = merge_events_by_keys(events, [\"app\", \"title\"]);\n"
         "events = categorize(events, " +
         kRules +
         ");\n"
         "events = sort_by_duration(events);\n"
         "duration = sum_durations(events);\n"
         "RETURN = {\"events\": events, \"duration\": duration};\n";
}

// Days count from 0, and the end of one is the start of the next: day(15) begins 1,296,000 s after
// kStart.
TimeInterval day(int d) {
  return TimeInterval{DateTime::from_parts(kStart + d * 86400, 0), DateTime::from_parts(kStart + (d + 1) * 86400, 0)};
}

Event make_event(int64_t start_secs, int64_t duration_secs, Json data) {
  Event e;
  e.timestamp = DateTime::from_unix_nanos(start_secs * kSec);
  e.duration = Duration::from_secs(duration_secs);
  e.data = std::move(data);
  return e;
}

// The filled datastore, made on first use.
const Datastore& datastore() {
  // A static local, so the fill runs once, on the first call. The benchmarks call this ahead of
  // their timing loops, which keeps the fill out of the figures.
  static Datastore ds = [] {
    Datastore d = Datastore::spawn_worker(hl::datastore::DatastoreMethod::memory(), {});
    for (const char* id : {"window_bench", "afk_bench"}) {
      hl::models::Bucket b;
      b.id = id;
      b.type = id[0] == 'w' ? "currentwindow" : "afkstatus";
      b.client = "bench";
      b.hostname = "host";
      (void)d.create_bucket(b);
    }
    std::vector<Event> batch;
    uint64_t state = 12345;
    int current = 0;
    for (int64_t i = 0; i < int64_t{kDays} * kEventsPerDay; ++i) {
      // The window changes every few events, at random among the 20.
      state = state * 6364136223846793005u + 1442695040888963407u;
      // The top four bits are below 4 in 4 of 16 cases, so a new pick comes every fourth event on
      // average, about 20 s apart, and may land on the same pair again. The pick uses higher bits
      // because the low bits of such a generator repeat after short cycles.
      if ((state >> 60) < 4) current = static_cast<int>((state >> 33) % 20);
      batch.push_back(make_event(kStart + i * 5, 5, {{"app", kApps[current][0]}, {"title", kApps[current][1]}}));
      // Batches bound the size of one insert. 518,400 events make 51 full batches, and the
      // remaining 8,400 go in after the loop.
      if (batch.size() == 10'000) {
        (void)d.insert_events("window_bench", batch);
        batch.clear();
      }
    }
    (void)d.insert_events("window_bench", batch);
    batch.clear();
    // 50 minutes active, 10 away, every hour.
    for (int64_t h = 0; h < int64_t{kDays} * 24; ++h) {
      // Two events per hour fill it without a gap: 3,000 s and 600 s. A day thus has 24 * 3,000 =
      // 72,000 active seconds.
      batch.push_back(make_event(kStart + h * 3600, 3000, {{"status", "not-afk"}}));
      batch.push_back(make_event(kStart + h * 3600 + 3000, 600, {{"status", "afk"}}));
    }
    (void)d.insert_events("afk_bench", batch);
    (void)d.force_commit();
    return d;
  }();
  return ds;
}

// The query endpoint always runs with a deadline (query_timeout_secs, 300 s by default).
std::optional<hl::query::Deadline> endpoint_deadline() {
  // Counted from the moment of the call, so each query gets the full 300 s, also each of the 30 in
  // the daily loop.
  return std::chrono::steady_clock::now() + std::chrono::seconds(300);
}

// Held by Collector while it writes g_ms. print_summary reads the map without it, once the runs
// are over.
std::mutex g_mu;
std::map<std::string, double> g_ms;  // mean milliseconds per iteration by benchmark

void BM_GetEventsOneDay(benchmark::State& state) {
  const auto& ds = datastore();
  // Day 15, with history on both sides of it. The query benchmark takes the same day, which is
  // what makes the two times comparable.
  const auto period = day(kDays / 2);
  size_t rows = 0;
  for (auto _ : state) {
    auto window = ds.get_events("window_bench", period.start, period.end, std::nullopt);
    auto afk = ds.get_events("afk_bench", period.start, period.end, std::nullopt);
    // 17,280 window events and 48 AFK events start within the day.
    rows = window->size() + afk->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GetEventsOneDay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CanonicalQueryOneDay(benchmark::State& state) {
  const auto& ds = datastore();
  // Built outside the loop, so the timing covers the query call and the reading of its result, not
  // the joining of the text.
  const auto program = canonical_query();
  const auto period = day(kDays / 2);
  double duration = 0;
  for (auto _ : state) {
    auto r = hl::query::query(program, period, ds, endpoint_deadline());
    if (!r) {
      state.SkipWithError(r.error().fmt().c_str());
      // SkipWithError only marks the run as failed; the function has to leave the loop itself.
      return;
    }
    duration = *r->as_dict()->at("duration").as_number();
  }
  state.counters["active_s"] = duration;
}
BENCHMARK(BM_CanonicalQueryOneDay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CanonicalQuery30Days(benchmark::State& state) {
  const auto& ds = datastore();
  const auto program = canonical_query();
  for (auto _ : state) {
    // One iteration covers all 30 days, so the reported time is the total and not the time per
    // day.
    for (int d = 0; d < kDays; ++d) {
      auto r = hl::query::query(program, day(d), ds, endpoint_deadline());
      if (!r) {
        state.SkipWithError(r.error().fmt().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_CanonicalQuery30Days)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Parse(benchmark::State& state) {
  std::string program;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Each statement gets a variable of its own and a number that cycles from 0 to 59. The program
    // is only parsed, so the bucket it names is never looked up.
    program += "events_" + std::to_string(i) + " = merge_events_by_keys(flood(query_bucket(\"window_bench\"), " +
               std::to_string(i % 60) + "), [\"app\", \"title\"]);\n";
  }
  for (auto _ : state) {
    // A new lexer for each pass, so that every parse starts at the beginning of the text.
    hl::query::Lexer lexer(program);
    auto p = hl::query::parse(lexer);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.size()));
}
// The summary uses the first two sizes; 100,000 statements show up only in the console table.
BENCHMARK(BM_Parse)->ArgName("statements")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // A run that was skipped with an error has no iterations and so no time to note.
      if (r.iterations > 0) {
        std::lock_guard lk(g_mu);
        g_ms[r.benchmark_name()] = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(r.time_unit) /
                                   benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond);
      }
    }
    // Hands the runs on to the base class, without which the console table would stay empty.
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_summary() {
  auto get = [](const std::string& k) {
    auto it = g_ms.find(k);
    // A benchmark left out by a filter or failed has no entry and counts as 0. The ratios below
    // are printed only when their divisor is above 0.
    return it == g_ms.end() ? 0.0 : it->second;
  };
  // The library builds these names from the arguments, the minimum time with three decimals and
  // the real-time flag. Changing MinTime(2.0) to 3.0 would make this lookup miss and the summary
  // print 0.
  const double fetch = get("BM_GetEventsOneDay/min_time:2.000/real_time");
  const double one = get("BM_CanonicalQueryOneDay/min_time:2.000/real_time");
  const double thirty = get("BM_CanonicalQuery30Days/min_time:3.000/real_time");
  const double p1k = get("BM_Parse/statements:1000/real_time");
  const double p10k = get("BM_Parse/statements:10000/real_time");
  std::printf("\n== Summary\n");
  std::printf("canonical query, one day       : %8.2f ms (target < 50)\n", one);
  std::printf("get_events of the same rows    : %8.2f ms\n", fetch);
  if (fetch > 0) std::printf("query / fetch                  : %8.2f (target <= 3)\n", one / fetch);
  std::printf("canonical query, 30 days       : %8.2f ms (target < 1500)\n", thirty);
  std::printf("parse 1,000 statements         : %8.3f ms\n", p1k);
  std::printf("parse 10,000 statements        : %8.3f ms\n", p10k);
  if (p1k > 0) std::printf("10,000 / 1,000                 : %8.2f (linear: about 10)\n", p10k / p1k);
}

}  // namespace

int main(int argc, char** argv) {
  hl::log::set_max_level(hl::log::Level::Warn);
  hl::log::add_sink(hl::log::stderr_sink());
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  // Passing the reporter replaces the default console one, so g_ms is filled by the time the call
  // returns.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary();
  benchmark::Shutdown();
  return 0;
}
