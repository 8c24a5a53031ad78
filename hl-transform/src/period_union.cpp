// Period operations: union of the time two lists cover, and cutting events to periods.
#include "hl/transform/period_union.h"

#include <algorithm>

#include "event_time.h"
#include "hl/transform/sort.h"

namespace hl::transform {

using models::DateTime;
using models::Event;

std::vector<Event> period_union(const std::vector<Event>& a, const std::vector<Event>& b) {
  // The result's data are empty objects, so the working copies leave the data behind.
  std::vector<Event> spans;
  spans.reserve(a.size() + b.size());
  for (const auto* list : {&a, &b}) {
    for (const Event& e : *list) {
      Event span;
      span.id = e.id;
      span.timestamp = e.timestamp;
      span.duration = e.duration;
      spans.push_back(std::move(span));
    }
  }
  spans = sort_by_timestamp(std::move(spans));

  std::vector<Event> out;
  for (Event& cur : spans) {
    if (!out.empty()) {
      Event& last = out.back();
      const DateTime last_end = detail::end_time(last);
      const DateTime cur_end = detail::end_time(cur);
      if (!(last_end < cur.timestamp || cur_end < last.timestamp)) {
        last.duration = detail::between(last.timestamp, std::max(last_end, cur_end));
        continue;
      }
    }
    out.push_back(std::move(cur));
  }
  return out;
}

std::vector<Event> filter_period_intersect(std::vector<Event> events, std::vector<Event> filter) {
  events = sort_by_timestamp(std::move(events));
  filter = sort_by_timestamp(std::move(filter));

  std::vector<Event> out;
  // Mostly one piece per event (a piece moves past an event or a filter event, so there may be
  // more): the room of one block instead of a block at every doubling.
  out.reserve(events.size());
  size_t i = 0, j = 0;
  std::optional<DateTime> carried;  // where the rest of events[i] starts after an earlier piece
  while (i < events.size() && j < filter.size()) {
    Event& e = events[i];
    const DateTime s = carried ? std::max(e.timestamp, *carried) : e.timestamp;
    const DateTime end = detail::end_time(e);
    const DateTime f = filter[j].timestamp;
    const DateTime g = detail::end_time(filter[j]);

    std::optional<std::pair<DateTime, DateTime>> piece;
    if (s <= f && g <= end) {
      piece = {f, g};
    } else if (s <= f && f < end) {
      piece = {f, end};
    } else if (s < g && g <= end) {
      piece = {s, g};
    } else if (f <= s && end <= g) {
      piece = {s, end};
    }

    if (piece) {
      Event cut;
      cut.id = e.id;
      cut.timestamp = piece->first;
      cut.duration = detail::between(piece->first, piece->second);
      if (end <= g) {
        cut.data = std::move(e.data);  // the event's last piece
        out.push_back(std::move(cut));
        ++i;
        carried.reset();
      } else {
        cut.data = e.data;
        out.push_back(std::move(cut));
        ++j;
        carried = piece->second;
      }
    } else if (end <= f) {
      ++i;
      carried.reset();
    } else {
      ++j;
    }
  }
  return out;
}

}  // namespace hl::transform
