// Enriching base events with data fields of the sub-watcher events that overlap them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/result.h"

namespace hl::transform {

// Cuts each base event at the bounds of the sub events overlapping it; each piece takes the
// listed `fields` from the covering sub event (the latest-starting one, then the latest-ending)
// as `conflict` says ("base_wins" or "sub_wins"), and neighbouring pieces with equal data are
// joined again. Results follow base input order. The only error is a bad `conflict` text.
Result<std::vector<models::Event>, std::string> merge_subwatcher_fields(std::vector<models::Event> base,
                                                                        std::vector<models::Event> sub,
                                                                        const std::vector<std::string>& fields,
                                                                        std::string_view conflict);

}  // namespace hl::transform
