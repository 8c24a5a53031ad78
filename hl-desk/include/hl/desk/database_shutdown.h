// The bounded close of the datastore on every exit path. Log target "hl_desk_lib".
#pragma once

#include <chrono>
#include <functional>

#include "hl/datastore/datastore.h"

namespace hl::desk {

inline constexpr std::chrono::seconds kDatabaseShutdownLimit{5};

// Closes the datastore on a thread of its own and waits at most 5 s; true when the close
// finished in time. After a time-out the closing thread keeps running, unjoined.
bool shutdown_database(const datastore::Datastore& datastore);
// The same around any close operation and limit. A close that throws counts as a closing
// thread that ended without finishing.
bool shutdown_with(std::function<void()> close, std::chrono::milliseconds limit);

}  // namespace hl::desk
