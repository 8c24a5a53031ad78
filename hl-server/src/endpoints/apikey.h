// ApiKeyCheck: with a key set, the REST API needs "Authorization: Bearer <key>".
#pragma once

#include <optional>
#include <string>

#include "endpoints/router.h"

namespace hl::server::endpoints {

// Equal-length texts are compared without early exit.
bool constant_time_equal(std::string_view a, std::string_view b);

class ApiKeyCheck final : public Filter {
 public:
  explicit ApiKeyCheck(std::optional<std::string> key) : key_(std::move(key)) {}

  std::string_view name() const override { return "ApiKeyCheck"; }
  void on_ignite(Router& router) override;
  void on_request(Request& req, RequestLocal& local) override;

 private:
  std::optional<std::string> key_;
};

}  // namespace hl::server::endpoints
