// The transforms' fast time arithmetic must agree with the models' checked operations.
#include "event_time.h"

#include <gtest/gtest.h>

#include <random>

namespace hl::transform {
namespace {

using models::DateTime;
using models::Duration;

TEST(EventTime, AgreesWithTheCheckedOperations) {
  const DateTime lo = DateTime::min_value(), hi = DateTime::max_value();
  std::mt19937_64 rng(7);
  // Half the draws fall within the first or last five whole seconds of the date range, so that
  // even a small duration can push the sum past an end. Another quarter carry a nanosecond part of
  // 1,000,000,000 or more.
  auto some_time = [&]() -> DateTime {
    switch (rng() % 4) {
      case 0: return DateTime::from_parts(lo.unix_secs() + static_cast<int64_t>(rng() % 5), rng() % 1'000'000'000);
      case 1: return DateTime::from_parts(hi.unix_secs() - static_cast<int64_t>(rng() % 5), rng() % 1'000'000'000);
      case 2: return DateTime::from_parts(1'700'000'000, 1'000'000'000 + rng() % 1'000'000'000);  // leap second
      default: return DateTime::from_parts(static_cast<int64_t>(rng() % 4'000'000'000), rng() % 1'000'000'000);
    }
  };
  auto some_duration = [&]() -> Duration {
    // Half the values run from -10 to 9 s, small enough to land on either side of a range end; the
    // others use all 64 bits, so that sums leave the range.
    const int64_t secs = rng() % 2 ? static_cast<int64_t>(rng() % 20) - 10 : static_cast<int64_t>(rng());
    return Duration::from_parts(secs, static_cast<int32_t>(rng() % 1'000'000'000));
  };
  for (int i = 0; i < 100'000; ++i) {
    const DateTime t = some_time(), u = some_time();
    const Duration d = some_duration();
    const auto checked = t.checked_add(d);
    // An empty checked result means that the sum left the range, and the sign of d tells at which
    // end: lo for a negative d, hi otherwise.
    const DateTime expected = checked ? *checked : (d.is_negative() ? lo : hi);
    ASSERT_EQ(detail::saturating_add(t, d), expected) << t.unix_secs() << "." << t.subsec_nanos() << " + " << d.secs();
    ASSERT_EQ(detail::between(t, u), u.since(t)) << t.unix_secs() << " -> " << u.unix_secs();
  }
  // Sums, near zero and near both ends of the duration range.
  const Duration edges[] = {Duration::max_value(), Duration::min_value(), Duration::zero(),
                            Duration::from_parts(Duration::max_value().secs(), 0), Duration::from_nanos(-1)};
  for (int i = 0; i < 100'000; ++i) {
    Duration a = some_duration(), b = some_duration();
    // Every fifteenth round, from i = 0, replaces both operands, so that two extremes can meet in
    // one sum.
    if (i % 3 == 0) a = edges[rng() % 5] - Duration::from_nanos(static_cast<int64_t>(rng() % 3'000'000'000));
    if (i % 5 == 0) b = edges[rng() % 5] + Duration::from_nanos(static_cast<int64_t>(rng() % 3'000'000'000));
    ASSERT_EQ(detail::saturating_sum(a, b), a + b) << a.secs() << "." << a.subsec_nanos() << " + " << b.secs();
  }
}

}  // namespace
}  // namespace hl::transform
