// Signed time spans with nanosecond resolution.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "hl/models/floor_div.h"
#include "hl/models/result.h"

namespace hl::models {

// Whole seconds plus 0..999'999'999 nanoseconds; negative spans have negative seconds and
// positive nanoseconds (-0.25 s is -1 s + 750'000'000 ns). The arithmetic keeps to
// -max_value()..max_value(), that is plus or minus 9'223'372'036'854'775'807 milliseconds.
class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration from_nanos(int64_t ns) {
    const auto [s, r] = floor_divide<int64_t>(ns, 1'000'000'000);
    return Duration(s, static_cast<int32_t>(r));
  }
  static constexpr Duration from_secs(int64_t s) { return Duration(s, 0); }
  // `nanos` must be in 0..999'999'999.
  static constexpr Duration from_parts(int64_t secs, int32_t nanos) { return Duration(secs, nanos); }
  static constexpr Duration zero() { return Duration(); }
  static constexpr Duration from_millis(int64_t ms) { return ms_parts(ms); }
  static constexpr Duration max_value() { return Duration(9'223'372'036'854'775, 807'000'000); }
  static constexpr Duration min_value() { return Duration(-9'223'372'036'854'776, 193'000'000); }

  // Reads seconds as the JSON reader does: rounds s * 1e9 half away from zero; refuses
  // non-finite values and magnitudes over 2^63 (exactly 2^63 saturates to INT64_MAX).
  // The error is the reader's text "duration {} s is not finite or out of range (at most ±9223372037 s)".
  static Result<Duration, std::string> from_secs_f64(double s);

  constexpr int64_t secs() const { return secs_; }
  constexpr int32_t subsec_nanos() const { return nanos_; }

  // The total as a signed 64-bit count; nullopt when it does not fit (about ±292 years).
  std::optional<int64_t> total_nanos() const;
  // Total seconds as a double, via total_nanos(); nullopt when that does not fit.
  std::optional<double> secs_f64() const;

  // Arithmetic within min_value()..max_value(): the operators saturate at the bounds,
  // the checked forms give nullopt outside them.
  Duration operator-() const;
  friend Duration operator+(Duration a, Duration b);
  friend Duration operator-(Duration a, Duration b);
  Duration& operator+=(Duration o) { return *this = *this + o; }
  Duration& operator-=(Duration o) { return *this = *this - o; }
  std::optional<Duration> checked_add(Duration o) const;
  std::optional<Duration> checked_sub(Duration o) const;

  constexpr bool is_negative() const { return secs_ < 0; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  constexpr Duration(int64_t s, int32_t n) : secs_(s), nanos_(n) {}
  static constexpr Duration ms_parts(int64_t ms) {
    int64_t s = ms / 1000, r = ms % 1000;
    if (r < 0) r += 1000, s -= 1;
    return Duration(s, static_cast<int32_t>(r * 1'000'000));
  }
  int64_t secs_ = 0;
  int32_t nanos_ = 0;
};

// Seconds as a double (`duration_to_secs_f64`); a span that has no nanosecond count gives NaN.
double duration_to_secs_f64(Duration d);

}  // namespace hl::models
