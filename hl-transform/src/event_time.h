// Time arithmetic shared by the transforms, total over the whole date range.
#pragma once

#include "hl/models/datetime.h"
#include "hl/models/duration.h"
#include "hl/models/event.h"

namespace hl::transform::detail {

// t + d, clamped to the ends of the date range instead of failing.
inline models::DateTime saturating_add(models::DateTime t, models::Duration d) {
  if (auto r = t.checked_add(d)) return *r;
  return d.is_negative() ? models::DateTime::min_value() : models::DateTime::max_value();
}

// The end of an event: timestamp + duration, clamped to the date range. The transforms use
// this instead of Event::calculate_endtime so that an event at the edge of the range (or one
// whose summed duration has no 64-bit nanosecond count) still has an end to compare with.
inline models::DateTime end_time(const models::Event& e) { return saturating_add(e.timestamp, e.duration); }

inline bool is_positive(models::Duration d) { return !d.is_negative() && !d.is_zero(); }

}  // namespace hl::transform::detail
