// Durations from float seconds, with the caller's rule for exactly 2^63 ns.
#pragma once

#include <string>

#include "hl/models/duration.h"
#include "hl/models/json_reader.h"
#include "hl/models/result.h"

namespace hl::models {

// Duration::from_secs_f64 with `top` (Saturate gives from_secs_f64 itself).
Result<Duration, std::string> duration_from_secs(double s, TopDuration top);

}  // namespace hl::models
