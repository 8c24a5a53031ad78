// Union of two event lists in which the first list wins where they collide.
#pragma once

#include <vector>

#include "hl/models/event.h"

namespace hl::transform {

// Every event of `a` comes out unchanged; events of `b` keep only the time that the events of
// `a` leave free (cut pieces carry no id). When neither list overlaps itself the result is
// in time order without overlaps.
std::vector<models::Event> union_no_overlap(std::vector<models::Event> a, std::vector<models::Event> b);

}  // namespace hl::transform
