// The system clock, time-zone lookup and the day rules.
#include "hl/notify/clock.h"

#include <optional>
#include <string>

#include "hl/platform/system.h"

namespace hl::notify {

using models::DateTime;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

// Works in whole seconds: the fraction of t is dropped here, and from_sys gives times back with a
// zero fraction.
date::sys_seconds to_sys(DateTime t) { return date::sys_seconds{seconds{t.unix_secs()}}; }
DateTime from_sys(date::sys_seconds s) { return DateTime::from_parts(s.time_since_epoch().count(), 0); }

// A null zone stands for UTC throughout this file, so wall time and system time then share the
// same count.
date::local_seconds to_local(const date::time_zone* zone, date::sys_seconds s) {
  if (zone == nullptr) return date::local_seconds{s.time_since_epoch()};
  return zone->to_local(s);
}

date::sys_seconds from_local(const date::time_zone* zone, date::local_seconds l) {
  if (zone == nullptr) return date::sys_seconds{l.time_since_epoch()};
  auto info = zone->get_info(l);
  if (info.result == date::local_info::nonexistent) {
    // Moved forward by the gap: the same wall time read with the offset before the gap.
    return date::sys_seconds{l.time_since_epoch()} - info.first.offset;
  }
  // A wall time that occurs twice, when clocks go back, resolves to its first occurrence.
  return zone->to_sys(l, date::choose::earliest);
}

}  // namespace

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A setting that names UTC returns before any lookup. A name that can't be found falls through to
// the system's current zone, and if that fails too, the null zone means UTC.
SystemClock::SystemClock() {
  if (const std::optional<std::string> name = platform::time_zone_setting()) {
    if (name->empty() || *name == "UTC" || *name == "UTC0") return;
    if ((zone_ = find_zone(*name)) != nullptr) return;
  }
  try {
    zone_ = date::current_zone();
  } catch (const std::exception&) {
    zone_ = nullptr;
  }
}

LocalDate local_date(const date::time_zone* zone, DateTime t) {
  return LocalDate{date::floor<date::days>(to_local(zone, to_sys(t)))};
}

// The day starts at 04:00 local time: 03:59 on 2 May minus four hours is 23:59 on 1 May and counts
// as 1 May, while 04:00 counts as 2 May.
LocalDate day_of(const date::time_zone* zone, DateTime t) {
  return LocalDate{date::floor<date::days>(to_local(zone, to_sys(t)) - hours{4})};
}

// Runs from 04:00 to 04:00 of the next date, matching day_of. Each end is converted on its own, so
// a day with a clock change lasts 23 or 25 hours where the shift is one hour; adding 24 hours to
// the start would miss that.
Result<models::TimeInterval, std::string> local_day_range(const date::time_zone* zone, LocalDate day) {
  if (!day.ok()) return err(std::string("Timestamp is out of range"));
  const date::local_days start_day{day};
  try {
    date::sys_seconds start = from_local(zone, start_day + hours{4});
    date::sys_seconds end = from_local(zone, start_day + date::days{1} + hours{4});
    return models::TimeInterval{from_sys(start), from_sys(end)};
  } catch (const std::exception&) {
    return err(std::string("Timestamp is out of range"));
  }
}

// Rounds in local time because offsets needn't be whole hours: at +05:30, 10:10 UTC is 15:40
// local, so the target is 16:00 local, or 10:30 UTC. The result is later than t, and exactly
// 11:00:00 gives 12:00:00.
DateTime next_full_hour(const date::time_zone* zone, DateTime t) {
  date::local_seconds local = to_local(zone, to_sys(t));
  date::local_seconds target = date::floor<hours>(local) + hours{1};
  date::sys_seconds at = from_local(zone, target);
  // A target that the zone maps to the past (a clock set back) gives the next full hour of UTC.
  if (at <= to_sys(t)) at = date::floor<hours>(to_sys(t)) + hours{1};
  return from_sys(at);
}

std::string format_local(const date::time_zone* zone, DateTime t, const char* format) {
  if (zone == nullptr) return date::format(format, date::zoned_time<seconds>{"UTC", to_sys(t)});
  return date::format(format, date::zoned_time<seconds>{zone, to_sys(t)});
}

std::string format_date(LocalDate d) { return date::format("%F", d); }

}  // namespace hl::notify
