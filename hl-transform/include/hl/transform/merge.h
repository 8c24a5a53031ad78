// Merging by keys: one event per distinct tuple of values under several data keys.
#pragma once

#include <string>
#include <vector>

#include "hl/models/event.h"

namespace hl::transform {

// Groups by the compact JSON texts of the values under `keys` (so 1, 1.0 and "1" differ);
// each group is its first event without id, with the sum of the group's durations, in order
// of first appearance. Events lacking any key are dropped; no keys gives an empty list.
std::vector<models::Event> merge_events_by_keys(std::vector<models::Event> events,
                                                const std::vector<std::string>& keys);

}  // namespace hl::transform
