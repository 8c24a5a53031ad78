// Merging by keys: groups events by the texts of their values under several keys.
#include "hl/transform/merge.h"

#include <unordered_map>

#include "event_time.h"
#include "hl/models/json.h"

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
  std::vector<models::Event> out;
  if (keys.empty()) return out;

  std::unordered_map<std::string, size_t> group_of;  // group text -> position in out
  std::string text;                                 // reused: a hit allocates nothing
  for (models::Event& e : events) {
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
    if (!has_all) continue;

    auto [slot, is_new] = group_of.try_emplace(text, out.size());
    if (is_new) {
      e.id.reset();
      out.push_back(std::move(e));
    } else {
      models::Event& group = out[slot->second];
      group.duration = detail::saturating_sum(group.duration, e.duration);
    }
  }
  return out;
}

}  // namespace hl::transform
