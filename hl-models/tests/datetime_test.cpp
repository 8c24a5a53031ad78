// Date-times and durations: text forms, both readings, arithmetic at the edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hl/models/datetime.h"
#include "hl/models/duration.h"

namespace hl::models {
namespace {

// Pins down how date-times and durations are written, read and added, mostly through tables of
// inputs with the exact text or error expected. The tests use this helper to build date-times from
// strict text and compare results through format_datetime, so a fault in either can show up in
// several of them. When the text does not parse, the helper records a failure without stopping the
// test and returns a default value.
DateTime at(std::string_view text) {
  auto t = parse_datetime_strict(text);
  EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error());
  return t ? *t : DateTime();
}

// Covers the choice of fraction length, leap seconds and years outside 0000 to 9999.
TEST(DateTimeTest, WrittenForms) {
  const int64_t base = 946720800;  // 2000-01-01T10:00:00Z
  // Fractions take 0, 3, 6 or 9 digits, the fewest that lose nothing: 250'000 ns needs six and 250
  // ns needs nine. Nanoseconds of 1'000'000'000 or more mark a leap second, so second 59 with
  // 1'500'000'000 prints as 60.500. Years above 9999 or below 0 carry a sign.
  const std::pair<DateTime, const char*> cases[] = {
      {DateTime::from_parts(base, 0), "2000-01-01T10:00:00Z"},
      {DateTime::from_parts(base, 250'000'000), "2000-01-01T10:00:00.250Z"},
      {DateTime::from_parts(base, 250'000), "2000-01-01T10:00:00.000250Z"},
      {DateTime::from_parts(base, 250), "2000-01-01T10:00:00.000000250Z"},
      {DateTime::from_parts(base, 123'456'789), "2000-01-01T10:00:00.123456789Z"},
      {DateTime::from_parts(base, 123'000'000), "2000-01-01T10:00:00.123Z"},
      {DateTime::from_parts(base, 123'456'000), "2000-01-01T10:00:00.123456Z"},
      {DateTime::from_parts(base + 59, 1'500'000'000), "2000-01-01T10:00:60.500Z"},
      {DateTime::from_unix_nanos(-1), "1969-12-31T23:59:59.999999999Z"},
      {DateTime::from_parts(253402300800, 0), "+10000-01-01T00:00:00Z"},
      {DateTime::from_parts(-62198755200, 0), "-0001-01-01T00:00:00Z"},
      {DateTime::from_parts(-62167219200, 0), "0000-01-01T00:00:00Z"},
      {DateTime::min_value(), "-262144-01-01T00:00:00Z"},
      {DateTime::max_value(), "+262143-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(format_datetime(t), text);
  // The offset form differs only in ending with +00:00 in place of Z.
  EXPECT_EQ(format_datetime_offset(DateTime::from_parts(base, 5'000'000)), "2000-01-01T10:00:00.005+00:00");
}

TEST(DateTimeTest, StrictReading) {
  // Results are in UTC, so the offset is subtracted: midnight at -23:59 becomes 23:59 on the same
  // day. A space or a lower-case t may separate date and time, and U+2212 serves as a minus sign.
  const std::pair<const char*, const char*> good[] = {
      {"2000-01-01T10:00:00Z", "2000-01-01T10:00:00Z"},
      {"2000-01-01t10:00:00z", "2000-01-01T10:00:00Z"},
      {"2000-01-01 10:00:00+01:00", "2000-01-01T09:00:00Z"},
      {"2000-01-01T00:00:00-23:59", "2000-01-01T23:59:00Z"},
      {"2000-01-01T00:00:00\u221201:30", "2000-01-01T01:30:00Z"},
      {"2000-01-01T10:00:00.5Z", "2000-01-01T10:00:00.500Z"},
      {"2000-01-01T10:00:00.1234567899Z", "2000-01-01T10:00:00.123456789Z"},  // truncated, not rounded
      {"2000-12-31T23:59:60Z", "2000-12-31T23:59:60Z"},
      {"2000-12-31T23:59:60.25Z", "2000-12-31T23:59:60.250Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (auto [in, out] : good) EXPECT_EQ(format_datetime(at(in)), out) << in;

  // The exact message matters as much as the refusal. An offset without a colon, one-digit months
  // and signed years fail here, although the relaxed reader takes them.
  const std::pair<const char*, const char*> bad[] = {
      {"2000-01-01T10:00:00", "premature end of input"},
      {"2000-01-01T10:00Z", "premature end of input"},
      {"2000-01-01T10:00:00+0100", "input contains invalid characters"},
      {"2000-01-01T10:00:00 Z", "input contains invalid characters"},
      {"2000-01-01X10:00:00Z", "input contains invalid characters"},
      {"2000-1-01T10:00:00Z", "input contains invalid characters"},
      {"2000-01-01T10:00:00ZZ", "trailing input"},
      {"2000-01-01T10:00:00.Z", "input contains invalid characters"},
      {"2000-13-01T10:00:00Z", "input is out of range"},
      {"2000-02-30T10:00:00Z", "input is out of range"},
      {"2001-02-29T10:00:00Z", "input is out of range"},
      {"2000-01-01T24:00:00Z", "input is out of range"},
      {"2000-01-01T10:00:61Z", "input is out of range"},
      {"2000-01-01T10:00:00+24:00", "input is out of range"},
      {"2000-01-01T10:00:00+01:60", "input is out of range"},
      {"2000-01-01 10:00:00 UTC", "input contains invalid characters"},
      {"+2000-01-01T10:00:00Z", "input contains invalid characters"},
  };
  for (auto [in, text] : bad) {
    auto t = parse_datetime_strict(in);
    // Stops the test on an unexpected success, as there would be no error text to compare below.
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error(), text) << in;
  }
}

TEST(DateTimeTest, RelaxedReadingAcceptsMoreButNeedsAnOffset) {
  // Beyond the strict forms this reader takes blanks between the parts, the word UTC in either
  // case, offsets without a colon, one-digit fields and signed years.
  const std::pair<const char*, const char*> good[] = {
      {"2000-01-01T10:00:00+02:00", "2000-01-01T08:00:00Z"},
      {"2000-01-01 10:00:00 UTC", "2000-01-01T10:00:00Z"},
      {"2000-01-01 10:00:00 utc ", "2000-01-01T10:00:00Z"},
      {" 2000 - 01 - 01T 10 : 00 : 00 Z", "2000-01-01T10:00:00Z"},
      {"2000-01-01T10:00:00+0200", "2000-01-01T08:00:00Z"},
      {"2000-01-01T10:00:00+02: :00", "2000-01-01T08:00:00Z"},
      {"2000-01-01T10:00:00\u221202:00", "2000-01-01T12:00:00Z"},
      {"2000-1-1T1:2:3Z", "2000-01-01T01:02:03Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z"},
      {"+262143-12-31T23:59:59.999999999Z", "+262143-12-31T23:59:59.999999999Z"},
      {"2000-12-31T23:59:60.5Z", "2000-12-31T23:59:60.500Z"},
      {"2000-01-01t10:00:00.1234567899z", "2000-01-01T10:00:00.123456789Z"},
  };
  for (auto [in, out] : good) {
    auto t = parse_datetime_relaxed(in);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(t) << in << ": " << t.error();
    EXPECT_EQ(format_datetime(*t), out) << in;
  }
  // An offset is still required, with its minutes, and a five-digit year needs its sign. With
  // +00:01 the start of year -262144 falls one minute before the smallest date-time, so the range
  // check has to apply after the offset.
  const std::pair<const char*, const char*> bad[] = {
      {"2000-01-01T10:00:00", "premature end of input"},
      {"2000-01-01T10:00:00 ", "premature end of input"},
      {"2000-01-01T10:00:00Z x", "trailing input"},
      {"2000-01-01T10:00:00 UT", "input contains invalid characters"},
      {"2000-01-01T10:00:00+02", "premature end of input"},
      {"+262144-01-01T00:00:00Z", "input is out of range"},
      {"-262144-01-01T00:00:00+00:01", "input is out of range"},  // before the first instant
      {"20000-01-01T00:00:00Z", "input contains invalid characters"},
      {"2000-01-01T10:00:00+99:00", "input is out of range"},
  };
  for (auto [in, text] : bad) {
    auto t = parse_datetime_relaxed(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error(), text) << in;
  }
}

TEST(DateTimeTest, UnixNanosCoverTheSigned64BitRange) {
  EXPECT_EQ(format_datetime(DateTime::from_unix_nanos(std::numeric_limits<int64_t>::min())),
            "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_datetime(DateTime::from_unix_nanos(std::numeric_limits<int64_t>::max())),
            "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(at("1677-09-21T00:12:43.145224192Z").unix_nanos(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(at("2262-04-11T23:47:16.854775807Z").unix_nanos(), std::numeric_limits<int64_t>::max());
  // One nanosecond outside either end gives no count at all, rather than a wrapped or capped one.
  EXPECT_EQ(at("1677-09-21T00:12:43.145224191Z").unix_nanos(), std::nullopt);
  EXPECT_EQ(at("2262-04-11T23:47:16.854775808Z").unix_nanos(), std::nullopt);
}

TEST(DateTimeTest, Arithmetic) {
  DateTime t = at("2000-01-01T10:00:00Z");
  // Adding a negative duration goes back in time and borrows from the seconds: 10:00:00 minus 0.25
  // s is 09:59:59.750.
  EXPECT_EQ(format_datetime(*t.checked_add(Duration::from_nanos(-250'000'000))), "2000-01-01T09:59:59.750Z");
  EXPECT_EQ(at("2000-01-01T11:00:00Z").since(t), Duration::from_secs(3600));
  // The difference is signed: a later argument gives a negative duration.
  EXPECT_EQ(t.since(at("2000-01-01T11:00:00.5Z")), Duration::from_nanos(-3'600'500'000'000));
  EXPECT_EQ(DateTime::max_value().checked_add(Duration::from_nanos(1)), std::nullopt);
  EXPECT_EQ(DateTime::min_value().checked_sub(Duration::from_nanos(1)), std::nullopt);
  EXPECT_EQ(t.checked_add(Duration::max_value()), std::nullopt);
  // Subtracting the smallest duration amounts to adding the largest one, so it must fail in the
  // same way.
  EXPECT_EQ(t.checked_sub(Duration::min_value()), std::nullopt);

  // Inside a leap second a sum stays there while it can, else leaves at the nearer edge.
  DateTime leap = at("2000-12-31T23:59:60.5Z");
  EXPECT_EQ(format_datetime(*leap.checked_add(Duration::from_nanos(250'000'000))), "2000-12-31T23:59:60.750Z");
  // From 60.5 half a second is used to reach midnight and the other half remains, giving
  // 00:00:00.500.
  EXPECT_EQ(format_datetime(*leap.checked_add(Duration::from_secs(1))), "2001-01-01T00:00:00.500Z");
  // Going back one second from 60.5 lands at 59.5, so the leap second counts as a second of its
  // own.
  EXPECT_EQ(format_datetime(*leap.checked_sub(Duration::from_secs(1))), "2000-12-31T23:59:59.500Z");
  EXPECT_EQ(format_datetime(*leap.checked_sub(Duration::from_secs(2))), "2000-12-31T23:59:58.500Z");
  EXPECT_EQ(at("2001-01-01T00:00:00Z").since(at("2000-12-31T23:59:59Z")), Duration::from_secs(1));
  // Both differences are one second. A leap second adds to a difference only when an operand lies
  // inside it; between 23:59:59 and midnight it is not counted.
  EXPECT_EQ(at("2001-01-01T00:00:00Z").since(at("2000-12-31T23:59:60Z")), Duration::from_secs(1));
}

TEST(DurationTest, ReadsFloatSeconds) {
  // The expected parts use floored seconds with a non-negative remainder, so -0.25 s is -1 s plus
  // 750'000'000 ns.
  struct Case {
    double secs;
    int64_t s;
    int32_t ns;
  };
  // Rounding is to the nearest nanosecond with halves away from zero on both sides: 2.5 ns gives 3
  // and -2.5 ns gives -3, stored as -1 s plus 999'999'997 ns.
  const Case good[] = {
      {-0.25, -1, 750'000'000},
      {3, 3, 0},
      {1.5, 1, 500'000'000},
      {5e-10, 0, 1},  // 0.5 ns: halves away from zero
      {-5e-10, -1, 999'999'999},
      {6e-10, 0, 1},
      {2.5e-9, 0, 3},
      {-2.5e-9, -1, 999'999'997},
      {-6e-10, -1, 999'999'999},
      {1e-10, 0, 0},
      {9223372036.854775807, 9223372036, 854775807},  // exactly 2^63 ns saturates
      {-9223372036.854775808, -9223372037, 145224192},
  };
  for (const auto& c : good) {
    auto d = Duration::from_secs_f64(c.secs);
    ASSERT_TRUE(d) << c.secs;
    EXPECT_EQ(d->secs(), c.s) << c.secs;
    EXPECT_EQ(d->subsec_nanos(), c.ns) << c.secs;
  }
  // Doubles of this size are about 2 microseconds apart, so -9223372036.8547784 lies just beyond
  // the lower bound that the table above accepts. The messages print large values without an
  // exponent, and infinity and NaN by name.
  const std::pair<double, const char*> bad[] = {
      {1e10, "duration 10000000000 s is not finite or out of range (at most \u00b19223372037 s)"},
      {-9223372036.8547784, "duration -9223372036.854778 s is not finite or out of range (at most \u00b19223372037 s)"},
      {1.5e13, "duration 15000000000000 s is not finite or out of range (at most \u00b19223372037 s)"},
      {std::numeric_limits<double>::infinity(), "duration inf s is not finite or out of range (at most \u00b19223372037 s)"},
      {std::nan(""), "duration NaN s is not finite or out of range (at most \u00b19223372037 s)"},
  };
  for (auto [secs, text] : bad) {
    auto d = Duration::from_secs_f64(secs);
    ASSERT_FALSE(d) << secs;
    EXPECT_EQ(d.error(), text);
  }
}

TEST(DurationTest, SecondsAndBounds) {
  EXPECT_EQ(duration_to_secs_f64(Duration::from_nanos(-250'000'000)), -0.25);
  EXPECT_EQ(duration_to_secs_f64(Duration::from_secs(5)), 5.0);
  // Beyond 2^63 - 1 ns a duration has no nanosecond count and no seconds.
  Duration big = Duration::from_secs(9'223'372'037);
  EXPECT_EQ(big.total_nanos(), std::nullopt);
  EXPECT_TRUE(std::isnan(duration_to_secs_f64(big)));

  // The operators stop at the bounds, while checked_add reports the same overflow as nullopt.
  EXPECT_EQ(Duration::max_value() + Duration::from_nanos(1), Duration::max_value());
  EXPECT_EQ(Duration::min_value() - Duration::from_nanos(1), Duration::min_value());
  EXPECT_EQ(Duration::max_value().checked_add(Duration::from_nanos(1)), std::nullopt);
  // The range is symmetric, so negating a bound gives the other one without overflow.
  EXPECT_EQ(-Duration::max_value(), Duration::min_value());
  EXPECT_EQ(-Duration::from_nanos(-250'000'000), Duration::from_nanos(250'000'000));
  EXPECT_EQ(Duration::from_millis(-1500), Duration::from_nanos(-1'500'000'000));
  // -1 ns is stored with a positive remainder, so the ordering has to let the negative seconds
  // decide.
  EXPECT_EQ(Duration::from_nanos(-1) <=> Duration::zero(), std::strong_ordering::less);
}

}  // namespace
}  // namespace hl::models
