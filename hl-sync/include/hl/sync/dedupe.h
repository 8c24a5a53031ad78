// Removal of events stored more than once in the synced buckets of the local server.
// Log target "hl_sync::dedupe".
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/models/result.h"

namespace hl::sync {

// Keeps, of every group of events equal in start, duration and data, the one with the
// lowest id. Without `buckets` only a dry run is allowed. The result lines go to `out`.
hl::Result<void, std::string> dedupe_synced_buckets(const client::blocking::HlClient& client,
                                                    const std::optional<std::vector<std::string>>& buckets,
                                                    bool dry_run, std::ostream& out);

}  // namespace hl::sync
