// Heartbeat merge: whether one heartbeat extends the last stored event of its bucket.
#pragma once

#include <optional>

#include "hl/models/event.h"

namespace hl::transform {

// The merged event (no id, the last event's timestamp and data, running to the later of the
// two ends) when the data are equal and the heartbeat starts neither before the last event
// nor after its end plus `pulsetime` seconds; nullopt otherwise, the reason logged at debug
// level under hl_transform::heartbeat. NaN pulse times count as 0; huge ones saturate.
std::optional<models::Event> heartbeat(const models::Event& last_event, const models::Event& heartbeat,
                                       double pulsetime);

}  // namespace hl::transform
