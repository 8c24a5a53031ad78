// Heartbeat merge: the rule that decides whether a heartbeat extends its bucket's last event.
#include "hl/transform/heartbeat.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "event_time.h"
#include "hl/models/json.h"
#include "hl/models/log.h"

namespace hl::transform {
namespace {

constexpr std::string_view kTarget = "hl_transform::heartbeat";

// Seconds to whole nanoseconds, halves away from zero; saturates outside int64, NaN gives 0.
int64_t pulse_nanos(double secs) {
  if (std::isnan(secs)) return 0;
  double ns = std::round(secs * 1e9);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (ns >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (ns <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

}  // namespace

std::optional<models::Event> heartbeat(const models::Event& last_event, const models::Event& heartbeat,
                                       double pulsetime) {
  if (!models::data_equal(last_event.data, heartbeat.data)) {
    log::debug(kTarget, "Can't merge, data is different");
    return std::nullopt;
  }
  const models::DateTime last_end = detail::end_time(last_event);
  const models::DateTime heartbeat_end = detail::end_time(heartbeat);
  // Clamped to the date range: a pulse reaching past it lets every representable start through.
  const models::DateTime latest_start =
      detail::saturating_add(last_end, models::Duration::from_nanos(pulse_nanos(pulsetime)));

  if (last_event.timestamp > heartbeat.timestamp) {
    log::debug(kTarget, "Can't merge, last event timestamp is after heartbeat timestamp");
    return std::nullopt;
  }
  if (heartbeat.timestamp > latest_start) {
    log::debug(kTarget, "Can't merge, heartbeat timestamp is after last event endtime");
    return std::nullopt;
  }

  // After the check above the last event starts no later than the heartbeat.
  const models::DateTime start = last_event.timestamp;
  const models::DateTime end = last_end > heartbeat_end ? last_end : heartbeat_end;
  const models::Duration duration = detail::between(start, end);
  if (!duration.total_nanos()) {
    log::debug(kTarget, "Merging heartbeats would overflow the duration, refusing to merge!");
    return std::nullopt;
  }
  if (duration.is_negative()) {
    log::debug(kTarget, "Merging heartbeats would result in a negative duration, refusing to merge!");
    return std::nullopt;
  }

  models::Event merged;
  merged.timestamp = start;
  merged.duration = duration;
  merged.data = last_event.data;
  return merged;
}

}  // namespace hl::transform
