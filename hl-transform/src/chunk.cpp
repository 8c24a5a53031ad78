// Chunking: sums the durations of runs of consecutive events with equal values under a key.
#include "hl/transform/chunk.h"

#include "event_time.h"
#include "hl/models/json.h"

namespace hl::transform {

std::vector<models::Event> chunk_events_by_key(std::vector<models::Event> events, std::string_view key) {
  std::vector<models::Event> out;
  // The value under `key` of out.back(); it stays valid while out.back() is not moved.
  const models::Json* run_value = nullptr;
  for (models::Event& e : events) {
    auto it = e.data.find(key);
    if (it == e.data.end()) continue;
    if (run_value && models::json_equal(*run_value, *it)) {
      out.back().duration = detail::saturating_sum(out.back().duration, e.duration);
      continue;
    }
    out.push_back(std::move(e));
    run_value = &*out.back().data.find(key);
  }
  return out;
}

}  // namespace hl::transform
