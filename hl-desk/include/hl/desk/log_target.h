// The log target of hl-desk's core modules.
#pragma once

#include <string_view>

namespace hl::desk {

inline constexpr std::string_view kLog = "hl_desk_lib";

}  // namespace hl::desk
