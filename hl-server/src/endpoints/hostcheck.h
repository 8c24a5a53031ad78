// HostCheck: refuses requests whose Host header does not name the loopback host.
#pragma once

#include "endpoints/router.h"

namespace hl::server::endpoints {

class HostCheck final : public Filter {
 public:
  // On for the addresses "127.0.0.1" and "localhost", and for the IPv6 loopback, which then
  // also accepts the host "[::1]".
  static HostCheck for_address(std::string_view address);
  HostCheck(bool on, bool ipv6_loopback) : on_(on), ipv6_(ipv6_loopback) {}

  bool on() const { return on_; }
  std::string_view name() const override { return "HostCheck"; }
  void on_ignite(Router& router) override;
  void on_request(Request& req, RequestLocal& local) override;

 private:
  bool on_;
  bool ipv6_;
};

}  // namespace hl::server::endpoints
