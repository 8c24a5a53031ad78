// Event transforms over a million events, each beside the lower bound it is held to:
// flood against a plain stable sort of the same vector by timestamp, and
// merge_events_by_keys against one pass that builds the same group keys into a hash map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/transform/flood.h"
#include "hl/transform/merge.h"

namespace {

using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;

constexpr size_t kEvents = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

// A window watcher's day, repeated: runs of events with the same window, a few seconds long,
// separated by short gaps (sometimes overlapping by a little, sometimes a long idle gap).
// `distinct` windows; every event owns its data object, as events read from the store do.
std::vector<Event> window_events(size_t n, size_t distinct, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Json> windows;
  for (size_t i = 0; i < distinct; ++i) {
    windows.push_back(Json{{"app", "app-" + std::to_string(i % 53) + ".exe"},
                           {"title", "Document " + std::to_string(i) + " - some editor with a longer title"}});
  }
  std::vector<Event> out;
  out.reserve(n);
  int64_t t = int64_t{1'700'000'000} * kSec;
  size_t window = 0;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 4 == 0) window = rng() % distinct;
    Event e;
    e.id = static_cast<int64_t>(i + 1);
    e.timestamp = DateTime::from_unix_nanos(t);
    e.duration = Duration::from_nanos(static_cast<int64_t>(rng() % (5 * kSec)));
    e.data = windows[window];
    const uint64_t r = rng() % 100;
    const int64_t gap = r < 5 ? 120 * kSec : r < 15 ? -static_cast<int64_t>(rng() % (kSec / 5))
                                                    : static_cast<int64_t>(rng() % (2 * kSec));
    t += *e.duration.total_nanos() + gap;
    out.push_back(std::move(e));
  }
  return out;
}

// Newest first is the order of the datastore's range reads (start descending, then end
// ascending), which is what flood gets in a query; shuffled is the worst case for the sorts.
enum Order { kNewestFirst, kShuffled };
const std::vector<Event>& flood_input(Order order) {
  static const std::vector<Event> inputs[2] = {
      [] {
        auto v = window_events(kEvents, 200, 1);
        std::sort(v.begin(), v.end(), [](const Event& a, const Event& b) {
          if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
          return a.duration < b.duration;
        });
        return v;
      }(),
      [] {
        auto v = window_events(kEvents, 200, 1);
        std::shuffle(v.begin(), v.end(), std::mt19937_64(2));
        return v;
      }(),
  };
  return inputs[order];
}

const std::vector<Event>& merge_input() {
  static const std::vector<Event> input = window_events(kEvents, 10'000, 3);
  return input;
}
const std::vector<std::string> kMergeKeys = {"app", "title"};

// glibc's malloc keeps freed small blocks aside and merges them with their neighbours at the
// next large allocation or free, whoever makes it. One such allocation at the end of the timed
// part charges each side that deferred cost of what it freed; its share is shown apart
// ("settle_ms"), so that the figures are comparable whether or not a transform happened to
// make a large allocation or free itself.
double settle_allocator_ms() {
  const auto start = std::chrono::steady_clock::now();
  void* p = std::malloc(64 * 1024);
  benchmark::DoNotOptimize(p);
  std::free(p);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Times `body` on a fresh copy of `input` per iteration; the copy and the destruction of
// what `body` returns are not timed. (The time is taken by hand: PauseTiming of the packaged
// library does not keep the paused work out of the figures.)
template <class Body>
void timed_on_copy(benchmark::State& state, const std::vector<Event>& input, Body body) {
  double settle_ms = 0;
  for (auto _ : state) {
    std::vector<Event> events = input;
    settle_allocator_ms();
    const auto start = std::chrono::steady_clock::now();
    auto result = body(std::move(events));
    settle_ms += settle_allocator_ms();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(result.data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["settle_ms"] = benchmark::Counter(settle_ms, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_StableSortByTimestamp(benchmark::State& state) {
  timed_on_copy(state, flood_input(static_cast<Order>(state.range(0))), [](std::vector<Event> v) {
    std::stable_sort(v.begin(), v.end(), [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
    return v;
  });
}

void BM_Flood(benchmark::State& state) {
  timed_on_copy(state, flood_input(static_cast<Order>(state.range(0))),
                [](std::vector<Event> v) { return hl::transform::flood(std::move(v), Duration::from_secs(5)); });
}

// The same group keys (compact JSON texts of the values, joined) into an unordered_map.
void BM_GroupKeysIntoHashMap(benchmark::State& state) {
  timed_on_copy(state, merge_input(), [](std::vector<Event> v) {
    std::unordered_map<std::string, size_t> groups;
    std::string key;
    for (size_t i = 0; i < v.size(); ++i) {
      key.clear();
      bool has_all = true;
      for (size_t k = 0; k < kMergeKeys.size() && has_all; ++k) {
        auto it = v[i].data.find(kMergeKeys[k]);
        if (it == v[i].data.end()) {
          has_all = false;
          break;
        }
        if (k != 0) key += '\x1f';
        hl::models::append_json_text(key, *it);
      }
      if (has_all) groups.try_emplace(key, i);
    }
    benchmark::DoNotOptimize(groups.size());
    return v;
  });
}

void BM_MergeEventsByKeys(benchmark::State& state) {
  timed_on_copy(state, merge_input(),
                [](std::vector<Event> v) { return hl::transform::merge_events_by_keys(std::move(v), kMergeKeys); });
}

BENCHMARK(BM_StableSortByTimestamp)->Arg(kNewestFirst)->Arg(kShuffled)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood)->Arg(kNewestFirst)->Arg(kShuffled)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupKeysIntoHashMap)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeEventsByKeys)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints the usual table, then each transform's time over its lower bound: with the
// allocator's deferred work, and for the calls alone.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per benchmark: the median when repetitions are asked for, else the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && (r.run_type != Run::RT_Iteration || medians_.count(r.run_name.str()))) continue;
      if (median) medians_.insert(r.run_name.str());
      auto settle = r.counters.find("settle_ms");
      figures_[r.run_name.str()] = {r.GetAdjustedRealTime(), settle == r.counters.end() ? 0.0 : settle->second.value};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("flood, newest first", "BM_Flood/0/manual_time", "BM_StableSortByTimestamp/0/manual_time");
    ratio("flood, shuffled", "BM_Flood/1/manual_time", "BM_StableSortByTimestamp/1/manual_time");
    ratio("merge_events_by_keys", "BM_MergeEventsByKeys/manual_time", "BM_GroupKeysIntoHashMap/manual_time");
  }

 private:
  struct Figure {
    double ms;         // call + settle
    double settle_ms;  // the allocator's deferred work
  };
  void ratio(const char* what, const std::string& run, const std::string& bound) {
    auto a = figures_.find(run), b = figures_.find(bound);
    if (a == figures_.end() || b == figures_.end() || b->second.ms <= 0) return;
    const double calls = (a->second.ms - a->second.settle_ms) / (b->second.ms - b->second.settle_ms);
    std::printf("%-22s %5.2fx its lower bound, %5.2fx for the calls alone (target at most 3x)\n", what,
                a->second.ms / b->second.ms, calls);
  }
  std::map<std::string, Figure> figures_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
