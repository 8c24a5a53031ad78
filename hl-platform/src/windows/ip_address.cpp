// Windows: inet_pton / inet_ntop of Winsock.
#include "hl/platform/ip_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "win.h"

namespace hl::platform {

// Checks IP address text and converts IPv6 addresses between text and 16 bytes in network order.
// The functions that call inet_pton or inet_ntop first make sure Winsock is started; the loopback
// test only compares bytes.
bool is_ipv4_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  win::ensure_winsock();
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

std::optional<Ipv6Bytes> parse_ipv6_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  win::ensure_winsock();
  in6_addr a{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &a) != 1) return std::nullopt;
  Ipv6Bytes out;
  std::memcpy(out.data(), &a, out.size());
  return out;
}

std::string ipv6_address_text(const Ipv6Bytes& address) {
  win::ensure_winsock();
  in6_addr a{};
  std::memcpy(&a, address.data(), address.size());
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

bool is_ipv6_loopback(const Ipv6Bytes& address) {
  static constexpr Ipv6Bytes kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kLoopback;
}

}  // namespace hl::platform
