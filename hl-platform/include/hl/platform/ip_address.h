// The system's reading of IP address texts: dotted IPv4 and IPv6 (no brackets, no zone). A
// text with a NUL byte is never an address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hl::platform {

using Ipv6Bytes = std::array<uint8_t, 16>;

bool is_ipv4_address(std::string_view text);
std::optional<Ipv6Bytes> parse_ipv6_address(std::string_view text);
// The canonical text of an IPv6 address ("::1").
std::string ipv6_address_text(const Ipv6Bytes& address);
bool is_ipv6_loopback(const Ipv6Bytes& address);

}  // namespace hl::platform
