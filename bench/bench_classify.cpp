// categorize of 100,000 window events against 200 regex rules.
//
// Figures, all from the same data in one run, in CPU seconds of the benchmark thread (the
// median of the iterations):
//   rule_checks     rules tried until the first match, summed over the distinct events
//   raw_checks/s    those checks made by calling the rules directly, in rank order: the cost
//                   of the regex searches alone, the floor under categorize
//   checks/s        rule_checks divided by the time of one categorize call
//   first_ms        one categorize call over the 100,000 events (every data object new)
//   again_ms        one more pass over the same events inside one call, served by the
//                   per-call result cache: (time of a call over kPasses copies of the
//                   events - first_ms) / (kPasses - 1)
//   cache_speedup   first_ms / again_ms
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hl/transform/classify.h"

namespace {

using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;
using hl::transform::CategoryClass;
using hl::transform::RegexRule;
using hl::transform::Rule;

constexpr int kRules = 200;
constexpr int kEvents = 100'000;
constexpr int kPasses = 3;

const char* const kApps[] = {"firefox", "code", "slack", "thunderbird", "libreoffice", "gnome-terminal",
                             "evince", "gimp", "spotify", "zoom"};

// Rule k matches "Project k" in a title (case-insensitive for odd k), or its own tool's
// program name; a few use look-around or look only at one key. Ranks mix depths 1..3 and
// some explicit priorities, so the rank order differs from the list order.
std::vector<CategoryClass> make_classes() {
  std::vector<CategoryClass> classes;
  for (int k = 0; k < kRules; ++k) {
    std::string pattern = fmt::format("\\bProject {}\\b|tool{}-bin", k, k);
    std::optional<std::vector<std::string>> keys;
    if (k % 10 == 3) pattern = fmt::format("Project {}(?= -)|(?<!no)tool{}-bin", k, k);
    if (k % 10 == 7) keys = std::vector<std::string>{"title"};
    auto rule = RegexRule::create(pattern, k % 2 == 1, keys);
    if (!rule) std::abort();
    std::vector<std::string> name = {"Cat" + std::to_string(k % 17)};
    for (int d = 0; d < k % 3; ++d) name.push_back(fmt::format("Sub{}_{}", k, d));
    std::optional<int64_t> priority;
    if (k % 11 == 0) priority = k % 40;
    classes.push_back({priority, std::move(name), Rule::regex(std::move(*rule))});
  }
  return classes;
}

// Every data object is distinct (the document number); about two in five titles name a
// project that some rule matches, the rest go through all 200 rules.
std::vector<Event> make_events() {
  std::mt19937 rng(42);
  std::vector<Event> events;
  events.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    const int project = static_cast<int>(rng() % 500);
    Json data = {{"app", kApps[rng() % std::size(kApps)]},
                 {"title", fmt::format("Document {} - Project {} - Editor window", i, project)}};
    events.push_back(Event{std::nullopt, DateTime::from_unix_nanos(int64_t{i} * 1'000'000'000),
                           Duration::from_secs(1), std::move(data)});
  }
  return events;
}

// The rules in categorize's order (rank highest first, later position first among equals),
// tried directly until the first match. Returns the number of checks.
size_t raw_checks(const std::vector<Event>& events, const std::vector<CategoryClass>& classes) {
  std::vector<size_t> order(classes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](size_t i) { return classes[i].priority.value_or(10 * static_cast<int64_t>(classes[i].name.size())); };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(a) != rank(b) ? rank(a) > rank(b) : a > b; });
  size_t checks = 0;
  std::vector<std::string_view> texts;
  for (const Event& e : events) {
    texts.clear();
    for (const auto& v : e.data) {
      if (v.is_string()) texts.emplace_back(v.get_ref<const std::string&>());
    }
    for (size_t i : order) {
      ++checks;
      if (classes[i].rule.regex_rule()->matches(e.data, texts)) break;
    }
  }
  return checks;
}

// CPU time of this thread: other processes on the machine do not count against a stage.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Categorize(benchmark::State& state) {
  const auto classes = make_classes();
  const auto events = make_events();
  std::vector<Event> repeated;
  for (int pass = 0; pass < kPasses; ++pass) repeated.insert(repeated.end(), events.begin(), events.end());

  size_t checks = 0;
  std::vector<double> raw_s, first_s, again_s;
  for (auto _ : state) {
    double start = thread_seconds();
    checks = raw_checks(events, classes);
    raw_s.push_back(thread_seconds() - start);

    // Inputs are copied and results freed outside the timed spans. The two calls run back
    // to back, so that their difference sees the same machine load.
    std::vector<Event> input = events;
    start = thread_seconds();
    std::vector<Event> out = hl::transform::categorize(std::move(input), classes);
    const double first = thread_seconds() - start;
    benchmark::DoNotOptimize(out);
    out.clear();

    input = repeated;
    start = thread_seconds();
    out = hl::transform::categorize(std::move(input), classes);
    const double all = thread_seconds() - start;
    benchmark::DoNotOptimize(out);
    out.clear();

    first_s.push_back(first);
    again_s.push_back(std::max((all - first) / (kPasses - 1), 1e-9));
    state.SetIterationTime(first);
  }
  const double raw = median(raw_s), first = median(first_s), again = median(again_s);
  state.counters["rule_checks"] = static_cast<double>(checks);
  state.counters["raw_checks/s"] = static_cast<double>(checks) / raw;
  state.counters["checks/s"] = static_cast<double>(checks) / first;
  state.counters["first_ms"] = first * 1e3;
  state.counters["again_ms"] = again * 1e3;
  state.counters["cache_speedup"] = first / again;
}
BENCHMARK(BM_Categorize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
