// Event transforms over a million events, each beside the lower bound it is held to:
// flood against a plain stable sort of the same vector by timestamp, and
// merge_events_by_keys against one pass that builds the same group keys into a hash map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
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

// Runs `body` on a fresh copy of `input` per iteration; the copy and the destruction of
// what `body` returns are not timed.
template <class Body>
void timed_on_copy(benchmark::State& state, const std::vector<Event>& input, Body body) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event> events = input;
    state.ResumeTiming();
    auto result = body(std::move(events));
    benchmark::DoNotOptimize(result.data());
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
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

BENCHMARK(BM_StableSortByTimestamp)->Arg(kNewestFirst)->Arg(kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood)->Arg(kNewestFirst)->Arg(kShuffled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupKeysIntoHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeEventsByKeys)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each transform's time over its lower bound.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per benchmark: the median when repetitions are asked for, else the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.str())) {
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
        medians_.insert(r.run_name.str());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("flood, newest first", "BM_Flood/0", "BM_StableSortByTimestamp/0", 3);
    ratio("flood, shuffled", "BM_Flood/1", "BM_StableSortByTimestamp/1", 3);
    ratio("merge_events_by_keys", "BM_MergeEventsByKeys", "BM_GroupKeysIntoHashMap", 3);
  }

 private:
  void ratio(const char* what, const std::string& run, const std::string& bound, double target) {
    auto a = times_.find(run), b = times_.find(bound);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%-22s %6.2fx its lower bound (%s; target at most %.0fx)\n", what, a->second / b->second,
                bound.c_str(), target);
  }
  std::map<std::string, double> times_;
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
