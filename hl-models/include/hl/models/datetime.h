// UTC instants with nanosecond resolution and their RFC 3339 text forms.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/duration.h"
#include "hl/models/result.h"

namespace hl::models {

// Seconds since the Unix epoch (UTC, leap seconds not counted) plus 0..1'999'999'999
// nanoseconds; values from 1'000'000'000 up mark a leap second inside second 59 of a
// minute. Years -262144..262143 of the proleptic Gregorian calendar.
class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime from_parts(int64_t unix_secs, uint32_t nanos) { return DateTime(unix_secs, nanos); }
  static constexpr DateTime from_unix_nanos(int64_t ns) {
    const auto [s, r] = floor_divide<int64_t>(ns, 1'000'000'000);
    return DateTime(s, static_cast<uint32_t>(r));
  }
  static DateTime now();
  static DateTime min_value();  // -262144-01-01T00:00:00Z
  static DateTime max_value();  // +262143-12-31T23:59:59.999999999Z

  constexpr int64_t unix_secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  // Nanoseconds since the epoch (unix_secs * 10^9 + subsec_nanos, so a leap second reads
  // as the following second); nullopt outside 1677-09-21T00:12:43.145224192Z ..
  // 2262-04-11T23:47:16.854775807Z.
  std::optional<int64_t> unix_nanos() const;

  // nullopt when the result leaves the date range. From inside a leap second the sum
  // stays there while it fits, else it leaves through the nearer edge.
  std::optional<DateTime> checked_add(Duration d) const;
  std::optional<DateTime> checked_sub(Duration d) const;
  // this - earlier (negative when earlier is later); a leap second between the two
  // counts as a second.
  Duration since(DateTime earlier) const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  constexpr DateTime(int64_t s, uint32_t n) : secs_(s), nanos_(n) {}
  int64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// "2000-01-01T10:00:00.250Z": fraction of 3, 6 or 9 digits only when needed; years outside
// 0..9999 with their sign and at least four digits.
std::string format_datetime(DateTime t);
void append_datetime(std::string& out, DateTime t);
// The same ending in "+00:00" instead of "Z" (time-interval text).
std::string format_datetime_offset(DateTime t);

// Strict RFC 3339 reading (time intervals). The error is the date library's parse error
// text ("input contains invalid characters", "premature end of input", ...).
Result<DateTime, std::string> parse_datetime_strict(std::string_view text);
// Relaxed reading (event and bucket date-times): blanks around fields, signed long years,
// "UTC" offsets, offsets without a colon. An offset is still required.
Result<DateTime, std::string> parse_datetime_relaxed(std::string_view text);

}  // namespace hl::models
