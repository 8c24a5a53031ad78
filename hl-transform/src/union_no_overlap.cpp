// Union of two event lists without overlap: the first list's events win every collision.
#include "hl/transform/union_no_overlap.h"

#include <optional>

#include "event_time.h"
#include "hl/transform/sort.h"

namespace hl::transform {

using models::DateTime;
using models::Event;

std::vector<Event> union_no_overlap(std::vector<Event> a, std::vector<Event> b) {
  a = sort_by_timestamp(std::move(a));
  b = sort_by_timestamp(std::move(b));

  std::vector<Event> out;
  out.reserve(a.size() + b.size());
  size_t i = 0;                  // A is a[i]; it is never changed
  size_t j = 0;                  // next unread event of b
  std::optional<Event> current;  // B, possibly cut down to its remainder
  auto next_b = [&] {
    if (j < b.size()) {
      current = std::move(b[j++]);
    } else {
      current.reset();
    }
  };
  // The zero-length events of b right after B that start before `t`.
  auto zero_length_before = [&](DateTime t) {
    return j < b.size() && b[j].duration.is_zero() && b[j].timestamp < t;
  };

  next_b();
  while (i < a.size() && current) {
    const Event& ea = a[i];
    Event& eb = *current;
    const DateTime a_end = detail::end_time(ea);
    const DateTime b_end = detail::end_time(eb);
    if (eb.timestamp < ea.timestamp) {
      if (b_end <= ea.timestamp) {
        out.push_back(std::move(eb));
        next_b();
        continue;
      }
      // B reaches into A: its part before A comes out, the rest goes on as B.
      const models::Duration cut = detail::between(eb.timestamp, ea.timestamp);
      Event front;
      front.timestamp = eb.timestamp;
      front.duration = cut;
      front.data = eb.data;
      out.push_back(std::move(front));
      while (zero_length_before(ea.timestamp)) out.push_back(std::move(b[j++]));
      eb.id.reset();
      eb.timestamp = ea.timestamp;
      eb.duration = eb.duration - cut;  // saturating
      continue;
    }
    if (eb.timestamp >= a_end) {
      out.push_back(std::move(a[i++]));
      continue;
    }
    // B starts inside A.
    if (b_end <= a_end) {
      next_b();
      continue;
    }
    eb.id.reset();
    eb.timestamp = a_end;
    eb.duration = detail::between(a_end, b_end);
    while (zero_length_before(a_end)) ++j;
    out.push_back(std::move(a[i++]));
  }
  for (; i < a.size(); ++i) out.push_back(std::move(a[i]));
  if (current) out.push_back(std::move(*current));
  for (; j < b.size(); ++j) out.push_back(std::move(b[j]));
  return out;
}

}  // namespace hl::transform
