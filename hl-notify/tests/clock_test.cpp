// The day rules in real time zones.
#include <gtest/gtest.h>

#include "fixture.h"
#include "hl/test_support/scratch.h"
#include "hl/notify/clock.h"

namespace hl::notify {
namespace {

using testing::utc;
using namespace date::literals;

TEST(DayRules, TheDayRunsFromFourToFourLocalTime) {
  const date::time_zone* berlin = find_zone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  // Winter (UTC+1): 03:59 local still belongs to the day before, 04:00 starts the new one.
  EXPECT_EQ(day_of(berlin, utc(2025, 1, 6, 2, 59)), 2025_y / 1 / 5);
  EXPECT_EQ(day_of(berlin, utc(2025, 1, 6, 3, 0)), 2025_y / 1 / 6);
  EXPECT_EQ(local_date(berlin, utc(2025, 1, 5, 23, 30)), 2025_y / 1 / 6);
  EXPECT_EQ(day_of(nullptr, utc(2025, 1, 1, 1)), 2024_y / 12 / 31);

  auto winter = local_day_range(berlin, 2025_y / 1 / 6);
  ASSERT_TRUE(winter);
  EXPECT_EQ(winter->start, utc(2025, 1, 6, 3));
  EXPECT_EQ(winter->end, utc(2025, 1, 7, 3));
  // The spring change shortens its day to 23 hours, the autumn one lengthens it to 25.
  auto spring = local_day_range(berlin, 2025_y / 3 / 29);
  ASSERT_TRUE(spring);
  EXPECT_EQ(spring->end.since(spring->start).secs(), 23 * 3600);
  auto autumn = local_day_range(berlin, 2025_y / 10 / 25);
  ASSERT_TRUE(autumn);
  EXPECT_EQ(autumn->end.since(autumn->start).secs(), 25 * 3600);
  auto plus2 = local_day_range(find_zone("Africa/Cairo"), 2025_y / 1 / 6);
  ASSERT_TRUE(plus2);
  EXPECT_EQ(plus2->start, utc(2025, 1, 6, 2));
}

TEST(DayRules, TheSystemZoneIsWhatTzNames) {
  struct Case {
    std::optional<std::string> tz;
    std::string zone;  // empty: UTC
  };
  for (const Case& c : std::vector<Case>{{"Europe/Berlin", "Europe/Berlin"}, {":Asia/Kolkata", "Asia/Kolkata"}, {"UTC", ""}, {"", ""}}) {
    test_support::ScopedEnv tz("TZ", c.tz);
    SystemClock clock;
    if (c.zone.empty()) {
      EXPECT_EQ(clock.zone(), nullptr) << *c.tz;
    } else {
      ASSERT_NE(clock.zone(), nullptr) << *c.tz;
      EXPECT_EQ(clock.zone()->name(), c.zone);
    }
  }
}

TEST(DayRules, NextFullHour) {
  const date::time_zone* kolkata = find_zone("Asia/Kolkata");  // UTC+5:30
  EXPECT_EQ(next_full_hour(nullptr, utc(2025, 1, 6, 10, 15, 30)), utc(2025, 1, 6, 11));
  EXPECT_EQ(next_full_hour(nullptr, utc(2025, 1, 6, 10)), utc(2025, 1, 6, 11));
  EXPECT_EQ(next_full_hour(kolkata, utc(2025, 1, 6, 10, 15)), utc(2025, 1, 6, 10, 30));
  // Into a clock gap: 02:00 does not exist in Berlin on 2025-03-30; the target moves forward.
  const date::time_zone* berlin = find_zone("Europe/Berlin");
  EXPECT_EQ(next_full_hour(berlin, utc(2025, 3, 30, 0, 30)), utc(2025, 3, 30, 1));
  EXPECT_EQ(format_local(berlin, utc(2025, 1, 6, 3), "%Y-%m-%d %H:%M:%S %z"), "2025-01-06 04:00:00 +0100");
}

}  // namespace
}  // namespace hl::notify
