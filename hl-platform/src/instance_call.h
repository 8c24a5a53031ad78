// The bytes of an instance call on the wire, the same on every system: "<cwd>\0<arg>\0...".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hl/platform/instance_socket.h"

namespace hl::platform {

inline constexpr size_t kMaxInstanceCall = 1 << 20;

std::string encode_instance_call(const InstanceCall& call);
// Nothing for a call that is empty or does not end in a NUL.
std::optional<InstanceCall> decode_instance_call(std::string_view data);

}  // namespace hl::platform
