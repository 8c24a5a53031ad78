// hl-desk's immediate stop.
#pragma once

#include <string_view>

namespace hl::desk {

// stop_program (hl/models/fatal.h) for hl-desk: "hl-desk: <message>" on standard error,
// status 1, at once.
[[noreturn]] void stop(std::string_view message);

}  // namespace hl::desk
