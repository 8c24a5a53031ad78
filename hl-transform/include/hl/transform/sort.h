// Stable sorts of event lists.
#pragma once

#include <vector>

#include "hl/models/event.h"

namespace hl::transform {

// Timestamp ascending; equal timestamps keep their input order.
std::vector<models::Event> sort_by_timestamp(std::vector<models::Event> events);
// Duration descending (longest first); equal durations keep their input order.
std::vector<models::Event> sort_by_duration(std::vector<models::Event> events);

}  // namespace hl::transform
