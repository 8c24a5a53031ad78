#include "hl/transform/flood.h"

#include <gtest/gtest.h>

#include <random>

#include "event_fixture.h"

namespace hl::transform {
namespace {

using namespace test_events;
using models::Duration;
using models::Json;

constexpr std::string_view kTarget = "hl_transform::flood";
const Json kA = Json::object({{"app", "a"}});
const Json kB = Json::object({{"app", "b"}});

std::vector<models::Event> flood_s(std::vector<models::Event> events, int64_t pulse_s) {
  return flood(std::move(events), Duration::from_secs(pulse_s));
}

TEST(Flood, EmptySingleAndEmptyEvents) {
  EXPECT_TRUE(flood_s({}, 5).empty());
  auto one = flood_s({evs(10, 5, kA, 3)}, 5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, 3);
  EXPECT_EQ(spans(one), std::vector<Span>{span_s(10, 5)});
  EXPECT_TRUE(flood_s({evs(10, 0, kA)}, 5).empty());
  EXPECT_TRUE(flood_s({evs(10, -1, kA)}, 5).empty());
  // Far apart, so nothing merges them, and still the empty one goes.
  EXPECT_EQ(spans(flood_s({evs(0, 5, kA), evs(100, 0, kB), evs(200, 5, kA)}, 5)),
            (std::vector<Span>{span_s(0, 5), span_s(200, 5)}));
}

// Two neighbours: a from 0 s to 10 s, then b; the table varies b's start, length and data.
TEST(Flood, Neighbours) {
  struct Case {
    const char* name;
    int64_t next_start;  // ns
    int64_t next_dur;    // ns
    bool same_data;
    int64_t pulse;  // ns
    std::vector<Span> expected;
  };
  const int64_t ms = 1'000'000;
  const Case cases[] = {
      {"gap equal to the pulse is filled", 15 * kSec, 2 * kSec, true, 5 * kSec, {span_s(0, 17)}},
      {"gap one ns longer stays", 15 * kSec + 1, 2 * kSec, true, 5 * kSec, {span_s(0, 10), {15 * kSec + 1, 2 * kSec}}},
      {"different data meet at the middle", 12 * kSec, 5 * kSec, false, 10 * kSec, {span_s(0, 11), span_s(11, 6)}},
      {"odd gap: the half rounds down", 10 * kSec + 3, kSec, false, kSec, {{0, 10 * kSec + 1}, {10 * kSec + 1, kSec + 2}}},
      {"odd overlap: the half rounds down", 10 * kSec - 3, kSec, false, kSec, {{0, 10 * kSec - 2}, {10 * kSec - 2, kSec - 1}}},
      {"overlap of 0.05 s is split", 10 * kSec - 50 * ms, kSec, false, 0,
       {{0, 10 * kSec - 25 * ms}, {10 * kSec - 25 * ms, kSec - 25 * ms}}},
      {"overlap of exactly 0.1 s: the earlier is cut back", 10 * kSec - 100 * ms, kSec, false, 5 * kSec,
       {{0, 10 * kSec - 100 * ms}, {10 * kSec - 100 * ms, kSec}}},
      {"overlap of 2 s: the earlier is cut back", 8 * kSec, 5 * kSec, false, 5 * kSec, {span_s(0, 8), span_s(8, 5)}},
      {"overlap with equal data merges", 8 * kSec, 5 * kSec, true, 0, {span_s(0, 13)}},
      {"contained with equal data", 2 * kSec, 3 * kSec, true, 0, {span_s(0, 10)}},
      {"contained with different data", 2 * kSec, 3 * kSec, false, 0, {span_s(0, 2), span_s(2, 3)}},
      {"touching with different data stay", 10 * kSec, kSec, false, 0, {span_s(0, 10), span_s(10, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = flood({evs(0, 10, kA, 1), ev(c.next_start, c.next_dur, c.same_data ? kA : kB, 2)},
                     Duration::from_nanos(c.pulse));
    EXPECT_EQ(spans(out), c.expected);
  }
}

TEST(Flood, LongerEventAbsorbsTheShorterAndKeepsItsId) {
  // Earlier 30 s, later 10 s after a 5 s gap: the earlier survives and reaches the later's end.
  auto out = flood_s({evs(0, 30, kA, 1), evs(35, 10, kA, 2)}, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_EQ(spans(out), std::vector<Span>{span_s(0, 45)});
  // Later one longer: it survives and starts at the earlier's timestamp.
  out = flood_s({evs(0, 10, kA, 1), evs(15, 30, kA, 2)}, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 2);
  EXPECT_EQ(spans(out), std::vector<Span>{span_s(0, 45)});
  // Equally long: the earlier wins.
  out = flood_s({evs(0, 10, kA, 1), evs(15, 10, kA, 2)}, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1);
}

TEST(Flood, EqualTimestampsEnterShorterFirst) {
  // Shorter first: the 5 s event is cut to nothing by the 10 s one, which stays.
  for (bool longer_first : {true, false}) {
    std::vector<models::Event> in = {evs(0, 10, kA, 1), evs(0, 5, kB, 2)};
    if (!longer_first) std::swap(in[0], in[1]);
    auto out = flood_s(std::move(in), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
  }
}

TEST(Flood, NewestFirstInputAsTheDatastoreDeliversIt) {
  // Start descending, then duration ascending: the 5 s event of the tie must enter first.
  auto out = flood_s({evs(20, 5, kA, 4), evs(0, 5, kB, 2), evs(0, 10, kA, 1), evs(0, 1, kB, 3)}, 0);
  EXPECT_EQ(ids(out), (std::vector<std::optional<int64_t>>{1, 4}));
  EXPECT_EQ(spans(out), (std::vector<Span>{span_s(0, 10), span_s(20, 5)}));
}

TEST(Flood, WarnsOncePerCallWithTheGapInIso8601) {
  LogCapture logs;
  const int64_t ms = 1'000'000;
  std::vector<models::Event> in = {evs(0, 10, kA), ev(10 * kSec - 250 * ms, kSec, kA),
                                   ev(10 * kSec + 500 * ms, 2 * kSec, kA),  // second safe merge
                                   evs(100, 100, kA), evs(110, 10, kB),     // -90 s, different data
                                   evs(300, 10, kA), evs(305, 10, kB)};
  flood_s(in, 0);
  const std::vector<std::string> expected = {
      "Gap was of negative duration (-PT0.25Ss), but could be safely merged. This warning will only show once per "
      "batch.",
      "Gap was of negative duration and could NOT be safely merged (-PT90Ss). This warning will only show once per "
      "batch."};
  EXPECT_EQ(logs.messages(kTarget), expected);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.level, log::Level::Warn);
  logs.clear();
  flood_s(in, 0);  // the flags belong to one call
  EXPECT_EQ(logs.messages(kTarget), expected);
}

// Whatever the input, the result is in time order, every event is positive, none overlaps
// the next, and touching neighbours differ in their data.
TEST(Flood, ResultInvariantsOnRandomInput) {
  std::mt19937_64 rng(42);
  const Json datas[] = {kA, kB, Json::object({{"app", 1}}), Json::object({{"app", 1.0}})};
  for (int round = 0; round < 200; ++round) {
    std::vector<models::Event> in;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const int64_t start = static_cast<int64_t>(rng() % 100) * kSec / 4;
      const int64_t dur = static_cast<int64_t>(rng() % 40) * kSec / 8 - kSec;
      in.push_back(ev(start, dur, datas[rng() % 4], i));
    }
    auto out = flood(in, Duration::from_nanos(static_cast<int64_t>(rng() % 4) * kSec));
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(i));
      EXPECT_GT(dur_ns(out[i]), 0);
      ASSERT_TRUE(out[i].id.has_value());  // flood never creates events
      if (i == 0) continue;
      const int64_t prev_end = start_ns(out[i - 1]) + dur_ns(out[i - 1]);
      EXPECT_LE(prev_end, start_ns(out[i]));
      if (prev_end == start_ns(out[i])) {
        EXPECT_FALSE(models::json_equal(out[i - 1].data, out[i].data));
      }
    }
  }
}

// The rules of flood written plainly over nanosecond counts: a separate result list and
// every data comparison made where the rules need it.
struct PlainEvent {
  std::optional<int64_t> id;
  int64_t start, dur;
  Json data;
  int64_t end() const { return start + dur; }
};

std::vector<PlainEvent> plain_flood(std::vector<PlainEvent> events, int64_t pulse) {
  const int64_t tolerance = -100'000'000;
  auto floor_half = [](int64_t d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
  std::stable_sort(events.begin(), events.end(), [](const PlainEvent& a, const PlainEvent& b) {
    return std::pair(a.start, a.dur) < std::pair(b.start, b.dur);
  });
  for (size_t i = 1; i < events.size(); ++i) {
    PlainEvent& prev = events[i - 1];
    PlainEvent& next = events[i];
    const int64_t prev_end = prev.end(), next_end = next.end(), gap = next.start - prev_end;
    const bool same = models::json_equal(prev.data, next.data);
    if (gap < 0 && same) {
      prev.start = std::min(prev.start, next.start);
      prev.dur = std::max(prev_end, next_end) - prev.start;
      next = {next.id, std::max(prev_end, next_end), 0, next.data};
    } else if (gap > tolerance && gap <= pulse) {
      if (gap >= 0 && same && prev.dur >= next.dur) {
        prev.dur = next_end - prev.start;
        next.start = next_end;
        next.dur = 0;
      } else if (gap >= 0 && same) {
        next.dur = next_end - prev.start;
        next.start = prev.start;
        prev.dur = 0;
      } else {
        const int64_t mid = prev_end + floor_half(gap);
        prev.dur = mid - prev.start;
        next = {next.id, mid, next_end - mid, next.data};
      }
    }
  }
  std::vector<PlainEvent> out;
  for (const PlainEvent& cur : events) {
    if (cur.dur <= 0) continue;
    bool folded = false;
    while (!out.empty()) {
      PlainEvent& last = out.back();
      const int64_t last_end = last.end();
      if (last_end < cur.start) break;
      if (models::json_equal(last.data, cur.data)) {
        last.dur = std::max(last_end, cur.end()) - last.start;
        folded = true;
        break;
      }
      if (last_end == cur.start) break;
      last.dur = cur.start - last.start;
      if (last.dur > 0) break;
      out.pop_back();
    }
    if (!folded) out.push_back(cur);
  }
  return out;
}

// Random timelines on a coarse grid, so that equal timestamps, touching events, gaps of
// exactly the pulse and overlaps of exactly the tolerance come up; with zero and negative
// durations, each event owning its copy of equal data, and the orders flood gets.
TEST(Flood, SameAsThePlainRulesOnRandomTimelines) {
  std::mt19937_64 rng(7);
  const Json datas[] = {kA, kB, Json::object({{"app", 1}}), Json::object({{"app", 1.0}})};
  const int64_t units[] = {1, kSec / 20, kSec / 4};
  const int64_t pulses[] = {0, 1, kSec / 4, kSec, 5 * kSec};
  for (int round = 0; round < 4000; ++round) {
    const int64_t unit = units[rng() % 3], pulse = pulses[rng() % 5];
    const size_t n = rng() % 24, kinds = 1 + rng() % 4;
    std::vector<models::Event> in;
    std::vector<PlainEvent> plain;
    for (size_t i = 0; i < n; ++i) {
      const int64_t start = static_cast<int64_t>(rng() % (2 * n + 1)) * 2 * unit;
      const int64_t dur = (static_cast<int64_t>(rng() % 12) - 2) * 2 * unit + (rng() % 8 == 0 ? unit : 0);
      const Json& data = datas[rng() % kinds];
      in.push_back(ev(start, dur, data, static_cast<int64_t>(i)));
      plain.push_back({static_cast<int64_t>(i), start, dur, data});
    }
    switch (rng() % 3) {
      case 0: std::shuffle(in.begin(), in.end(), rng); break;
      case 1: std::sort(in.begin(), in.end(), [](auto& a, auto& b) { return a.timestamp < b.timestamp; }); break;
      case 2:  // newest first, as the datastore delivers
        std::sort(in.begin(), in.end(), [](auto& a, auto& b) {
          return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.duration < b.duration;
        });
    }
    // The reference gets the input in the same order (the sorts are stable).
    std::vector<PlainEvent> plain_in;
    for (const auto& e : in) plain_in.push_back(plain[static_cast<size_t>(*e.id)]);
    const auto expected = plain_flood(std::move(plain_in), pulse);
    const auto out = flood(std::move(in), Duration::from_nanos(pulse));
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].id, expected[i].id);
      EXPECT_EQ(spans({out[i]}), (std::vector<Span>{{expected[i].start, expected[i].dur}}));
      EXPECT_EQ(out[i].data->dump(), expected[i].data.dump());
    }
  }
}

TEST(Flood, EdgeOfTheDateRangeDoesNotCrash) {
  models::Event late;
  late.timestamp = *models::DateTime::max_value().checked_sub(Duration::from_secs(1));
  late.duration = Duration::from_secs(5);  // its end lies beyond the range
  late.data = kA;
  models::Event later = late;
  later.data = kB;
  auto out = flood({late, later}, Duration::from_secs(1'000'000'000));
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace hl::transform
