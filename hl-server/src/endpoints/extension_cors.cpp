// The browser-extension origin scope. Log target "hl_server::endpoints::extension_cors".
#include "endpoints/extension_cors.h"

#include "endpoints/util.h"
#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "hl/server/config.h"
#include "hl/models/text.h"

namespace hl::server::endpoints {
namespace {

// Limits what a Firefox extension may reach on the server unless a cors_regex pattern names its
// origin. Such a request is judged by its method and path segments; outside the small allowed set,
// on_request sends it to the 403 route mounted by on_ignite, and on_response takes the CORS
// headers off the answer. Both hooks ask extension_origin_matches. A preflight passes on_request
// untouched and is refused by the browser for want of those headers.
constexpr std::string_view kTarget = "hl_server::endpoints::extension_cors";
constexpr std::string_view kRestrictedScheme = "moz-extension://";
constexpr std::string_view kWatcherPrefix = "hl-watcher-web-";

// Segments must match whole, except the bucket id, where the prefix is enough. POST
// /api/0/buckets/hl-watcher-web-firefox/heartbeat is in scope; the same path ending in /events is
// not.
bool in_scope(std::string_view method, const std::vector<std::string>& s) {
  if (method == "GET") return s.size() == 3 && s[0] == "api" && s[1] == "0" && s[2] == "info";
  if (method != "POST") return false;
  bool bucket = s.size() >= 4 && s[0] == "api" && s[1] == "0" && s[2] == "buckets" &&
                s[3].starts_with(kWatcherPrefix);
  return bucket && (s.size() == 4 || (s.size() == 5 && s[4] == "heartbeat"));
}

}  // namespace

std::unique_ptr<ExtensionCorsScope> ExtensionCorsScope::create(const HLConfig& config) {
  auto scope = std::unique_ptr<ExtensionCorsScope>(new ExtensionCorsScope());
  scope->api_key_ = config.auth.api_key;
  if (!config.cors_regex.empty()) {
    // On failure set_ stays null, which extension_origin_matches takes as no exceptions, so every
    // moz-extension origin is held to the scope.
    auto set = PatternSet::compile(config.cors_regex);
    if (set) scope->set_ = std::move(*set);
    else hl::log::warn(kTarget, "Invalid cors_regex in config, ignoring for extension scoping: {}", set.error());
  }
  return scope;
}

bool ExtensionCorsScope::extension_origin_matches(const Request& req) const {
  auto origin = req.header("Origin");
  if (!origin || origin->empty()) return false;
  if (origin->size() < kRestrictedScheme.size() ||
      models::to_lower_ascii(origin->substr(0, kRestrictedScheme.size())) != kRestrictedScheme)
    return false;
  if (set_ && set_->search(*origin)) return false;
  std::string method = req.method;
  if (method == "OPTIONS") {
    // A preflight is judged by the method it announces, since OPTIONS itself is never in scope.
    // Without a recognised one it counts as out of scope.
    auto acrm = req.header("Access-Control-Request-Method");
    if (!acrm) return true;
    auto named = method_name(*acrm);
    if (!named) return true;
    method = std::move(*named);
  }
  return !in_scope(method, req.segments);
}

void ExtensionCorsScope::on_ignite(Router& router) {
  router.add({"extension_cors_denied", "GET", "/extension_cors_fairing", "/", std::nullopt, std::nullopt,
              [](RequestContext& ctx) {
                return Outcome::success(
                    HttpErrorJson{403,
                                  "This endpoint is not available to browser extension origins. Add the origin to "
                                  "'cors_regex' in config.toml to allow it."}
                        .to_response(ctx.request));
              }});
}

void ExtensionCorsScope::on_request(Request& req, RequestLocal&) {
  if (req.method == "OPTIONS" || !extension_origin_matches(req)) return;
  hl::log::debug(kTarget, "Blocking extension origin Some({}) from {}", models::debug_quoted(*req.header("Origin")),
                 loggable_uri(req, api_key_));
  req.reroute("/extension_cors_fairing");
}

void ExtensionCorsScope::on_response(const Request& req, RequestLocal&, Response& res) {
  // The path of the 403 route is itself out of scope, so a rerouted request still matches here.
  if (!extension_origin_matches(req)) return;
  for (auto h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                 "Access-Control-Allow-Credentials", "Access-Control-Expose-Headers", "Access-Control-Max-Age"})
    res.remove_header(h);
}

}  // namespace hl::server::endpoints
