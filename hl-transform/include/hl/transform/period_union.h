// Period operations that combine two event lists by the time they cover.
#pragma once

#include <vector>

#include "hl/models/event.h"

namespace hl::transform {

// The time covered by either list as spans with empty data; touching spans unite. Each span
// keeps the id and timestamp of the first event (in time order, `a` before `b` on ties) of
// its run. Neither input is changed.
std::vector<models::Event> period_union(const std::vector<models::Event>& a, const std::vector<models::Event>& b);

// The parts of `events` that lie inside the periods of `filter`, each a copy of its event
// (id and data kept) cut to the overlap, from one forward sweep over both lists sorted by time.
std::vector<models::Event> filter_period_intersect(std::vector<models::Event> events,
                                                   std::vector<models::Event> filter);

}  // namespace hl::transform
