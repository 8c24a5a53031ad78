// JSON document readers whose rules the caller picks where the records' own readers fix one.
#pragma once

#include <string_view>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::models {

// Durations are read as float seconds rounded to whole nanoseconds, and refused beyond a
// magnitude of 2^63 ns. A count of exactly 2^63 ns passes that bound but fits no signed
// 64-bit count.
enum class TopDuration {
  Saturate,  // it becomes INT64_MAX ns, as in Duration::from_secs_f64 and the records' readers
  Refuse,    // it is out of range like any larger count
};

// A JSON array whose every element must be an event, as Event::deserialize_list reads it
// but with `top` for the durations.
Result<std::vector<Event>, JsonError> read_event_list(std::string_view json_text, TopDuration top);

}  // namespace hl::models
