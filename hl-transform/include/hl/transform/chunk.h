// Chunking: runs of consecutive events with equal values under one data key.
#pragma once

#include <string_view>
#include <vector>

#include "hl/models/event.h"

namespace hl::transform {

// Events without `key` are dropped (they do not end a run). Each run of equal values becomes
// its first event with the sum of the run's durations; input order is kept.
std::vector<models::Event> chunk_events_by_key(std::vector<models::Event> events, std::string_view key);

}  // namespace hl::transform
