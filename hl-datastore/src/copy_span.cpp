// The span of stored copies of incoming events, shared by the imports.
#include "hl/datastore/copy_span.h"

#include <algorithm>

namespace hl::datastore {

// Measures the time a batch of events covers and how far negative durations reach back; fetch_from
// moves an edge earlier by that reach, stopping at the minimum date.
models::DateTime CopySpan::fetch_from(models::DateTime edge) const {
  return edge.checked_sub(reach).value_or(models::DateTime::min_value());
}

// `events` must not be empty, as front() is read first. A duration of -5 s makes reach at least 5
// s.
CopySpan copy_span(std::span<const models::Event> events) {
  CopySpan span;
  span.first = span.last = events.front().timestamp;
  for (const models::Event& e : events) {
    span.first = std::min(span.first, e.timestamp);
    models::DateTime end = e.calculate_endtime().value_or(e.duration.is_negative() ? models::DateTime::min_value()
                                                                                   : models::DateTime::max_value());
    span.last = std::max({span.last, e.timestamp, end});
    if (e.duration.is_negative()) span.reach = std::max(span.reach, -e.duration);
  }
  return span;
}

}  // namespace hl::datastore
