// Flood: closes the small gaps between neighbouring events of a timeline.
#pragma once

#include <vector>

#include "hl/models/duration.h"
#include "hl/models/event.h"

namespace hl::transform {

// Sorts by (timestamp, duration), fills gaps of at most `pulsetime` (equal data: the longer
// event takes both; different data: they meet at the middle), then drops empty events, joins
// touching or overlapping neighbours with equal data and cuts back the rest. The result is
// in time order without overlaps. `pulsetime` must not be negative.
std::vector<models::Event> flood(std::vector<models::Event> events, models::Duration pulsetime);

}  // namespace hl::transform
