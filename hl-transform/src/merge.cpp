// Merging by keys: groups events by the texts of their values under several keys.
#include "hl/transform/merge.h"

#include <unordered_map>

#include "event_time.h"
#include "hl/models/json.h"
#include "release.h"

namespace hl::transform {
namespace {

// Joins the value texts of a group. Compact JSON text never holds a raw control character
// (they are escaped inside strings), so the joined text splits back into its values in one
// way only. A "." would not do: float texts contain it, and (1, 5.5) would join to the same
// text as (1.5, 5).
constexpr char kSeparator = '\x1f';

}  // namespace

std::vector<models::Event> merge_events_by_keys(std::vector<models::Event> events,
                                                const std::vector<std::string>& keys) {
  if (keys.empty()) return {};

  // The groups are built in the list's own storage: events[0, groups) holds one event per
  // group so far, and no group's first event lies before its slot. Besides sparing a second
  // buffer, this keeps the result's reallocations out of the loop: each large allocation makes
  // glibc's malloc consolidate all the small blocks freed so far.
  std::unordered_map<std::string, size_t> group_of;  // group text -> slot
  std::string text;                                 // reused: a hit allocates nothing
  size_t groups = 0;
  detail::DiscardedData discarded(events.size());
  for (size_t n = 0; n < events.size(); ++n) {
    models::Event& e = events[n];
    text.clear();
    bool has_all = true;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = e.data.find(keys[i]);
      if (it == e.data.end()) {
        has_all = false;
        break;
      }
      if (i != 0) text += kSeparator;
      models::append_json_text(text, *it);
    }
    if (!has_all) {
      discarded.take(e);
      continue;
    }

    auto [slot, is_new] = group_of.try_emplace(text, groups);
    if (is_new) {
      e.id.reset();
      if (groups != n) events[groups] = std::move(e);
      ++groups;
    } else {
      models::Event& group = events[slot->second];
      group.duration = detail::saturating_sum(group.duration, e.duration);
      discarded.take(e);
    }
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(groups), events.end());
  discarded.release();
  return events;
}

}  // namespace hl::transform
