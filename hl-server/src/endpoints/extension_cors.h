// ExtensionCorsScope: what a Firefox extension origin that no cors_regex entry names may reach.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "endpoints/cors.h"
#include "endpoints/router.h"

namespace hl::server::endpoints {

class ExtensionCorsScope final : public Filter {
 public:
  // Compiles the cors_regex entries; when they do not compile, warns and keeps none.
  static std::unique_ptr<ExtensionCorsScope> create(const HLConfig& config);

  std::string_view name() const override { return "ExtensionCorsScope"; }
  // Mounts GET /extension_cors_fairing (403).
  void on_ignite(Router& router) override;
  // Reroutes out-of-scope requests of a restricted origin; preflights are left alone.
  void on_request(Request& req, RequestLocal& local) override;
  // Takes the CORS headers off answers to out-of-scope requests of a restricted origin.
  void on_response(const Request& req, RequestLocal& local, Response& res) override;

  // True when the request comes from a restricted origin and asks for something outside the scope.
  bool extension_origin_matches(const Request& req) const;

 private:
  std::shared_ptr<const PatternSet> set_;
  std::optional<std::string> api_key_;  // kept out of the log lines
};

}  // namespace hl::server::endpoints
