// The bucket and event routes under /api/0/buckets: list, read, create and delete buckets;
// read, count, insert and delete events; heartbeats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "endpoints/router.h"
#include "hl/models/event.h"

namespace hl::server::endpoints {

void mount_bucket_routes(Router& router);

// True when the text holds a character with the Unicode White_Space property.
bool contains_white_space(std::string_view utf8);

// "Invalid event: duration must be non-negative, got <D>s", D the duration in whole
// milliseconds (truncated toward zero) as seconds.
std::string negative_duration_message(const models::Event& event);

// A JSON array of events, compact.
std::string events_json(const std::vector<models::Event>& events);

}  // namespace hl::server::endpoints
