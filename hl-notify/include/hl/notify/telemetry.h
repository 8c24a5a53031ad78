// The liveness heartbeat: every 5 s the status bucket "hl-notify_<host>" receives an event
// whose data are the settings of the moment and the per-kind counts.
#pragma once

#include <string>

#include "hl/client/blocking.h"
#include "hl/models/json.h"
#include "hl/notify/delivery.h"
#include "hl/notify/shutdown.h"

namespace hl::notify {

// {"counts":{kind:{"dismissed":null,"forwarded":n,"shown":n},...},"enabled":true,
//  "output_only":b,"schema_version":1,"session_started":"...Z"}
models::Json status_heartbeat(const StatusCounters& counters, bool output_only);

// Each of its two requests may take up to one period (5 s).
void heartbeat_loop(Shutdown& shutdown, const std::string& bucket_id, const client::blocking::HlClient& client,
                    const StatusCounters& counters, bool output_only, const Clock& clock);

}  // namespace hl::notify
