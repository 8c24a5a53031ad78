// Merging by keys: groups events by the texts of their values under several keys.
#include "hl/transform/merge.h"

#include <cstdint>
#include <unordered_map>

#include "address_index.h"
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
  // Events that share a data object share its group, found without the text; the objects
  // stay alive in `events` or `out` for the whole call. kNoGroup: a key is missing.
  constexpr size_t kNoGroup = SIZE_MAX;
  detail::AddressIndex group_of_object;
  std::string text;  // reused: a hit allocates nothing
  for (models::Event& e : events) {
    auto [known, fresh] = group_of_object.try_emplace(e.data.identity(), kNoGroup);
    if (!fresh) {
      if (known != kNoGroup) {
        models::Event& group = out[known];
        group.duration = detail::saturating_sum(group.duration, e.duration);
      }
      continue;
    }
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
    known = slot->second;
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
