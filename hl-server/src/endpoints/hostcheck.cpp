// The Host header check (protection against DNS rebinding of a loopback-only server).
// Log target "hl_server::endpoints::hostcheck".
#include "endpoints/hostcheck.h"


#include <cstring>

#include "endpoints/util.h"
#include "hl/models/log.h"
#include "hl/platform/ip_address.h"

namespace hl::server::endpoints {
namespace {

constexpr std::string_view kTarget = "hl_server::endpoints::hostcheck";

bool is_ipv6_loopback(std::string_view address) {
  auto v6 = platform::parse_ipv6_address(address);
  return v6 && platform::is_ipv6_loopback(*v6);
}

// "[::1]", alone or followed by ":" and a port; anything else after the bracket is another host.
bool bracketed_loopback_with_port(std::string_view host) {
  constexpr std::string_view kLoopback = "[::1]";
  if (host.substr(0, kLoopback.size()) != kLoopback) return false;
  std::string_view rest = host.substr(kLoopback.size());
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1) return false;
  return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// What follows the host's ":" is not read as a port, but it must not go on into another part
// of an authority: "127.0.0.1:5600@evil.example" names evil.example to anything that reads it
// as a URL.
bool port_part_stays_a_port(std::string_view rest) {
  return rest.find_first_of("@/\\?#[] \t") == std::string_view::npos;
}

}  // namespace

HostCheck HostCheck::for_address(std::string_view address) {
  bool v6 = is_ipv6_loopback(address);
  return HostCheck(address == "127.0.0.1" || address == "localhost" || v6, v6);
}

void HostCheck::on_ignite(Router& router) {
  if (!on_) {
    hl::log::warn(kTarget, "Host header validation is turned off, this is a security risk");
    return;
  }
  router.add({"host_header_invalid", "GET", "/checkheader_fairing", "/", std::nullopt, std::nullopt,
              [](RequestContext& ctx) {
                return Outcome::success(HttpErrorJson{400, "Host header is invalid"}.to_response(ctx.request));
              }});
}

void HostCheck::on_request(Request& req, RequestLocal&) {
  if (!on_) return;
  auto value = req.header("Host");
  if (!value) {
    hl::log::info(kTarget, "Missing 'Host' header, denying request");
    req.reroute("/checkheader_fairing");
    return;
  }
  std::string_view host = *value;
  bool accepted;
  if (ipv6_ && !host.empty() && host.front() == '[') {
    accepted = bracketed_loopback_with_port(host);
  } else {
    const size_t colon = host.find(':');
    const bool port_ok = colon == std::string_view::npos || port_part_stays_a_port(host.substr(colon + 1));
    host = host.substr(0, colon);
    accepted = port_ok && (host == "127.0.0.1" || host == "localhost");
  }
  if (accepted) return;
  hl::log::info(kTarget, "Host header '{}' not allowed, denying request", *value);
  req.reroute("/checkheader_fairing");
}

}  // namespace hl::server::endpoints
