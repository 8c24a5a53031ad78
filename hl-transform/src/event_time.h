// Time arithmetic shared by the transforms, total over the whole date range.
//
// The transforms do this arithmetic several times per event. The common case (no leap second
// involved, far from the ends of the range) is done here on the (seconds, nanoseconds) pairs
// directly; everything else goes to the models' checked operations.
#pragma once

#include <cstdint>

#include "hl/models/datetime.h"
#include "hl/models/duration.h"
#include "hl/models/event.h"

namespace hl::transform::detail {

inline constexpr uint32_t kNanosPerSec = 1'000'000'000;

// t + d, clamped to the ends of the date range instead of failing.
inline models::DateTime saturating_add(models::DateTime t, models::Duration d) {
  static const int64_t min_secs = models::DateTime::min_value().unix_secs();
  static const int64_t max_secs = models::DateTime::max_value().unix_secs();
  int64_t secs;
  if (t.subsec_nanos() < kNanosPerSec && !__builtin_add_overflow(t.unix_secs(), d.secs(), &secs) &&
      secs >= min_secs && secs < max_secs) {
    uint32_t nanos = t.subsec_nanos() + static_cast<uint32_t>(d.subsec_nanos());
    if (nanos >= kNanosPerSec) {
      nanos -= kNanosPerSec;
      ++secs;
    }
    return models::DateTime::from_parts(secs, nanos);
  }
  if (auto r = t.checked_add(d)) return *r;
  return d.is_negative() ? models::DateTime::min_value() : models::DateTime::max_value();
}

// to - from (DateTime::since).
inline models::Duration between(models::DateTime from, models::DateTime to) {
  if (from.subsec_nanos() >= kNanosPerSec || to.subsec_nanos() >= kNanosPerSec) return to.since(from);
  // Seconds of the date range differ by far less than 2^63.
  int64_t secs = to.unix_secs() - from.unix_secs();
  int64_t nanos = static_cast<int64_t>(to.subsec_nanos()) - static_cast<int64_t>(from.subsec_nanos());
  if (nanos < 0) {
    nanos += kNanosPerSec;
    --secs;
  }
  return models::Duration::from_parts(secs, static_cast<int32_t>(nanos));
}

// a + b, saturating at the ends of the duration range (Duration's operator+).
inline models::Duration saturating_sum(models::Duration a, models::Duration b) {
  int64_t secs;
  if (__builtin_add_overflow(a.secs(), b.secs(), &secs)) return a + b;
  int32_t nanos = a.subsec_nanos() + b.subsec_nanos();  // below 2e9
  if (nanos >= static_cast<int32_t>(kNanosPerSec)) {
    nanos -= static_cast<int32_t>(kNanosPerSec);
    if (__builtin_add_overflow(secs, 1, &secs)) return a + b;
  }
  const models::Duration sum = models::Duration::from_parts(secs, nanos);
  if (sum > models::Duration::max_value()) return models::Duration::max_value();
  if (sum < models::Duration::min_value()) return models::Duration::min_value();
  return sum;
}

// The end of an event: timestamp + duration, clamped to the date range. The transforms use
// this instead of Event::calculate_endtime so that an event at the edge of the range (or one
// whose summed duration has no 64-bit nanosecond count) still has an end to compare with.
inline models::DateTime end_time(const models::Event& e) { return saturating_add(e.timestamp, e.duration); }

inline bool is_positive(models::Duration d) { return !d.is_negative() && !d.is_zero(); }

}  // namespace hl::transform::detail
