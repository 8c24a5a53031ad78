// Duration arithmetic and its reading from float seconds.
#include "hl/models/duration.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "duration_secs.h"
#include "hl/models/debug_text.h"

namespace hl::models {
namespace {

// Adds, subtracts, negates and converts durations held as seconds plus nanoseconds. Arithmetic
// turns both sides into one 128-bit count with total_of, where sums cannot overflow, and goes back
// through from_total, which refuses totals beyond the bounds. The checked methods pass that
// refusal on as nullopt, while the operators clamp to max_value or min_value. Float seconds come
// in through duration_from_secs and go out through secs_f64, both limited to int64 nanoseconds.
constexpr int64_t kNanosPerSec = 1'000'000'000;

// Exact sum as 128-bit nanoseconds, then checked against the bounds.
std::optional<Duration> from_total(__int128 total) {
  const __int128 max = static_cast<__int128>(Duration::max_value().secs()) * kNanosPerSec + Duration::max_value().subsec_nanos();
  if (total > max || total < -max) return std::nullopt;
  __int128 s = total / kNanosPerSec;
  __int128 r = total % kNanosPerSec;
  // The nanosecond part is kept non-negative, so -1.5 s is stored as -2 s and 500000000 ns.
  if (r < 0) {
    r += kNanosPerSec;
    s -= 1;
  }
  return Duration::from_parts(static_cast<int64_t>(s), static_cast<int32_t>(r));
}

__int128 total_of(Duration d) { return static_cast<__int128>(d.secs()) * kNanosPerSec + d.subsec_nanos(); }

}  // namespace

Result<Duration, std::string> duration_from_secs(double s, TopDuration top) {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  const double x = std::round(s * 1e9);  // halves away from zero
  if (!std::isfinite(x) || std::fabs(x) > kTwoPow63 || (top == TopDuration::Refuse && x == kTwoPow63))
    return hl::err(fmt::format("duration {} s is not finite or out of range (at most \u00b19223372037 s)", display_f64(s)));
  // The largest int64 has no exact double, so values at the top round to 2^63, which would
  // overflow the cast. Under Saturate that value becomes the maximum; -2^63 fits and is cast as it
  // is.
  const int64_t n = x >= kTwoPow63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(x);
  return Duration::from_nanos(n);
}

Result<Duration, std::string> Duration::from_secs_f64(double s) { return duration_from_secs(s, TopDuration::Saturate); }

std::optional<int64_t> Duration::total_nanos() const {
  __int128 t = total_of(*this);
  if (t > std::numeric_limits<int64_t>::max() || t < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<double> Duration::secs_f64() const {
  auto n = total_nanos();
  if (!n) return std::nullopt;
  // A double holds 53 bits, so beyond about 104 days single nanoseconds may be lost.
  return static_cast<double>(*n) / 1e9;
}

Duration Duration::operator-() const {
  auto r = from_total(-total_of(*this));
  if (r) return *r;
  return is_negative() ? max_value() : min_value();
}

std::optional<Duration> Duration::checked_add(Duration o) const { return from_total(total_of(*this) + total_of(o)); }
std::optional<Duration> Duration::checked_sub(Duration o) const { return from_total(total_of(*this) - total_of(o)); }

Duration operator+(Duration a, Duration b) {
  __int128 t = total_of(a) + total_of(b);
  if (auto r = from_total(t)) return *r;
  // from_total refused t, so it is far from zero and its sign tells which bound was passed.
  return t > 0 ? Duration::max_value() : Duration::min_value();
}

Duration operator-(Duration a, Duration b) {
  __int128 t = total_of(a) - total_of(b);
  if (auto r = from_total(t)) return *r;
  return t > 0 ? Duration::max_value() : Duration::min_value();
}

double duration_to_secs_f64(Duration d) {
  auto s = d.secs_f64();
  // Stands for a duration beyond int64 nanoseconds, about 292 years; callers get no other sign of
  // it.
  return s ? *s : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace hl::models
