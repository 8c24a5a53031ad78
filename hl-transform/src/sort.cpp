// Stable sorts of event lists by timestamp and by duration.
#include "hl/transform/sort.h"

#include <functional>

#include "event_sort.h"

namespace hl::transform {

std::vector<models::Event> sort_by_timestamp(std::vector<models::Event> events) {
  detail::stable_sort_by_key(
      events, [](const models::Event& e) { return e.timestamp; }, std::less<>());
  return events;
}

std::vector<models::Event> sort_by_duration(std::vector<models::Event> events) {
  detail::stable_sort_by_key(
      events, [](const models::Event& e) { return e.duration; }, std::greater<>());
  return events;
}

}  // namespace hl::transform
