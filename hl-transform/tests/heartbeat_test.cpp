/*
 * Checks when a heartbeat may extend the last event and when it must be refused. A call gives back
 * either the merged event or nothing plus one log line with the reason, so a LogCapture has to be
 * alive before any call whose message is compared. A table walks the time limits to the
 * nanosecond; the other tests cover the order of the checks, durations that cannot be represented
 * or are negative, and the end of the date range.
 */
#include "hl/transform/heartbeat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "event_fixture.h"

namespace hl::transform {
namespace {

using namespace test_events;
using models::Json;

constexpr std::string_view kTarget = "hl_transform::heartbeat";
const Json kData = Json::object({{"app", "editor"}});

// The last event runs from 10 s to 20 s; every case varies the heartbeat and the pulse time.
TEST(Heartbeat, MergeBoundaries) {
  // Either merged or refusal is set in a case, not both: refusal becomes a std::string when no
  // merge is expected, and a null pointer there would be undefined behaviour.
  struct Case {
    const char* name;
    int64_t hb_start;  // ns
    int64_t hb_dur;    // ns
    double pulsetime;  // s
    std::optional<Span> merged;
    const char* refusal;
  };
  const char* kBefore = "Can't merge, last event timestamp is after heartbeat timestamp";
  const char* kAfter = "Can't merge, heartbeat timestamp is after last event endtime";
  // The last event ends at 20 s, so a pulse of 5 s allows starts up to 25 s. A beat from 25 to 27
  // s then gives a span from 10 to 27 s, which is 17 s long, while a start 1 ns later is refused.
  const Case cases[] = {
      {"same timestamp", 10 * kSec, 0, 0, span_s(10, 10), nullptr},
      {"one ns before the last event", 10 * kSec - 1, 5 * kSec, 100, std::nullopt, kBefore},
      {"inside the last event", 12 * kSec, 3 * kSec, 0, span_s(10, 10), nullptr},
      {"reaching past the end", 15 * kSec, 10 * kSec, 0, span_s(10, 15), nullptr},
      {"exactly at end + pulse", 25 * kSec, 2 * kSec, 5, span_s(10, 17), nullptr},
      {"one ns after end + pulse", 25 * kSec + 1, 2 * kSec, 5, std::nullopt, kAfter},
      {"pulse 0, starting at the end", 20 * kSec, kSec, 0, span_s(10, 11), nullptr},
      {"pulse 0, one ns after the end", 20 * kSec + 1, kSec, 0, std::nullopt, kAfter},
      {"1.5 ns rounds to 2", 20 * kSec + 2, 0, 1.5e-9, Span{10 * kSec, 10 * kSec + 2}, nullptr},
      {"1.5 ns rounds to 2, not 3", 20 * kSec + 3, 0, 1.5e-9, std::nullopt, kAfter},
      {"2.5 ns rounds away from zero", 20 * kSec + 3, 0, 2.5e-9, Span{10 * kSec, 10 * kSec + 3}, nullptr},
      {"NaN pulse counts as 0", 20 * kSec + 1, 0, std::nan(""), std::nullopt, kAfter},
      {"NaN pulse, at the end", 20 * kSec, 0, std::nan(""), span_s(10, 10), nullptr},
      {"huge pulse saturates", 2'000'000'000 * kSec, kSec, 1e300, Span{10 * kSec, 2'000'000'001 * kSec - 10 * kSec},
       nullptr},
      {"-inf pulse allows nothing", 20 * kSec, 0, -std::numeric_limits<double>::infinity(), std::nullopt, kAfter},
  };
  // The two inputs carry ids 7 and 8, so an id taken over from either one would show in the merged
  // event.
  const models::Event last = evs(10, 10, kData, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps messages of earlier cases out of the comparison.
    LogCapture logs;
    auto merged = heartbeat(last, ev(c.hb_start, c.hb_dur, kData, 8), c.pulsetime);
    ASSERT_EQ(merged.has_value(), c.merged.has_value());
    if (merged) {
      EXPECT_EQ(spans({*merged}), std::vector<Span>{*c.merged});
      EXPECT_FALSE(merged->id.has_value());
      EXPECT_TRUE(models::json_equal(merged->data, kData));
      EXPECT_TRUE(logs.messages(kTarget).empty());
    } else {
      EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{c.refusal});
      EXPECT_EQ(logs.lines().at(0).level, log::Level::Debug);
    }
  }
}

TEST(Heartbeat, RefusesUnequalDataFirst) {
  // 1 and 1.0 are different values, and the data check comes before the time checks.
  LogCapture logs;
  // The beat also starts 5 s before the last event, so a time check would refuse it too; the
  // single message shows which check came first.
  EXPECT_FALSE(heartbeat(evs(10, 10, {{"n", 1}}), evs(5, 1, {{"n", 1.0}}), 0));
  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"Can't merge, data is different"});
}

TEST(Heartbeat, RefusesNegativeAndOverlongResults) {
  LogCapture logs;
  // Both negative: the merged span runs from 10 s back to 7 s.
  EXPECT_FALSE(heartbeat(evs(10, -5, kData), evs(10, -3, kData), 10));
  // 200 years plus 200 years does not fit in 64-bit nanoseconds.
  const int64_t years200 = int64_t{200} * 365 * 86400;
  // 200 years are 6,307,200,000 s, about 6.3e18 ns, which still fits in int64_t; the sum of two,
  // about 1.26e19, passes the limit near 9.22e18.
  models::Event first = evs(0, 0, kData);
  first.duration = models::Duration::from_secs(years200);
  models::Event second = first;
  // Starting exactly at the first event's end satisfies a pulse of 0, so only the length is left
  // to refuse.
  second.timestamp = *first.calculate_endtime();
  EXPECT_FALSE(heartbeat(first, second, 0));
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"Merging heartbeats would result in a negative duration, refusing to merge!",
                                      "Merging heartbeats would overflow the duration, refusing to merge!"}));
  // A zero duration is accepted.
  auto zero = heartbeat(evs(10, 0, kData), evs(10, 0, kData), 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->duration.is_zero());
}

TEST(Heartbeat, EdgeOfTheDateRangeDoesNotCrash) {
  models::Event last;
  // The last event ends 5 s before the maximum, where the beat starts, and the beat would end 55 s
  // beyond it.
  last.timestamp = *models::DateTime::max_value().checked_sub(models::Duration::from_secs(10));
  last.duration = models::Duration::from_secs(5);
  last.data = kData;
  models::Event beat = last;
  beat.timestamp = *last.calculate_endtime();
  beat.duration = models::Duration::from_secs(60);  // ends beyond the range
  auto merged = heartbeat(last, beat, 1e12);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->timestamp, last.timestamp);
  EXPECT_EQ(*merged->calculate_endtime(), models::DateTime::max_value());
}

}  // namespace
}  // namespace hl::transform
