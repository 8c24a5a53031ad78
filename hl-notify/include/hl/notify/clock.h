// Time as hl-notify sees it: the wall clock (UTC), a monotonic clock and the system time zone,
// behind one interface so that tests can set all three; and the day rules built on them.
//
// A day runs from 04:00 local time on its date to 04:00 on the next date. "Today" is the day
// of the local date of now minus four hours, so the hours after midnight still belong to the
// day before (the same rule names the greeting day).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>

#include "hl/models/datetime.h"
#include "hl/models/result.h"
#include "hl/models/timeinterval.h"

namespace hl::notify {

using LocalDate = date::year_month_day;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual models::DateTime now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // nullptr stands for UTC.
  virtual const date::time_zone* zone() const = 0;
};

// The system's clocks. The zone is what localtime_r uses: TZ when it names a zone ("UTC" and
// an empty value are UTC), else /etc/localtime; UTC when neither can be read.
class SystemClock final : public Clock {
 public:
  SystemClock();
  models::DateTime now() const override { return models::DateTime::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  const date::time_zone* zone() const override { return zone_; }

 private:
  const date::time_zone* zone_ = nullptr;
};

// The zone named `name`, or nullptr when there is none of that name.
const date::time_zone* find_zone(std::string_view name);

// The calendar date of `t` in `zone` (changing at midnight).
LocalDate local_date(const date::time_zone* zone, models::DateTime t);
// The day `t` belongs to: the local date of t minus four hours.
LocalDate day_of(const date::time_zone* zone, models::DateTime t);
// 04:00 local on `day` to 04:00 local on the next date, half-open. A local 04:00 in a clock gap
// moves forward by the gap; a repeated one takes the earlier instant.
Result<models::TimeInterval, std::string> local_day_range(const date::time_zone* zone, LocalDate day);
// The first full hour of the local clock after `t` (at 10:00:00.000 exactly: 11:00).
models::DateTime next_full_hour(const date::time_zone* zone, models::DateTime t);
// `t` in local time with a strftime-like format of the date library ("%Y-%m-%d %H:%M:%S %z").
std::string format_local(const date::time_zone* zone, models::DateTime t, const char* format);
// "2025-01-06".
std::string format_date(LocalDate d);

}  // namespace hl::notify
