// Detached threads with a fixed stack size and an optional name.
#pragma once

#include <functional>
#include <string>

#include "hl/models/result.h"

namespace hl::datastore {

inline constexpr size_t kThreadStackSize = 2 * 1024 * 1024;

// Starts `body` on a detached thread with a 2 MiB stack. `name` (empty: none) is cut to the
// 15 bytes that Linux keeps for a thread name. The error is the system's text.
hl::Result<void, std::string> spawn_detached(std::function<void()> body, const std::string& name);

}  // namespace hl::datastore
