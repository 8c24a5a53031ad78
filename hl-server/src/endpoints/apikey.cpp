// The API key check. Log target "hl_server::endpoints::apikey". The key and the Authorization
// header are never logged.
#include "endpoints/apikey.h"

#include "endpoints/cors.h"
#include "endpoints/util.h"
#include "hl/models/log.h"

namespace hl::server::endpoints {
namespace {

// A request that fails the check is not answered where it is caught: on_request reroutes it to an
// internal path, and the route that on_ignite registered there writes the 401. Both depend on the
// same key_, so without a key there is neither a route nor a check.
constexpr std::string_view kTarget = "hl_server::endpoints::apikey";

// An identity the optimiser cannot see through.
inline unsigned char opaque(unsigned char v) {
  // The empty asm claims to change v, so the compiler cannot conclude that diff is already settled
  // and leave the comparison loop early.
  asm volatile("" : "+r"(v));
  return v;
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = opaque(static_cast<unsigned char>(diff | opaque(static_cast<unsigned char>(a[i] ^ b[i]))));
  return opaque(diff) == 0;
}

void ApiKeyCheck::on_ignite(Router& router) {
  if (!key_) {
    hl::log::debug(kTarget, "API key authentication is disabled");
    return;
  }
  router.add({"api_key_invalid", "GET", "/apikey_fairing", "/", std::nullopt, std::nullopt, [](RequestContext& ctx) {
                return Outcome::success(
                    HttpErrorJson{401, "Missing or invalid API key. Set 'Authorization: Bearer <key>' header."}
                        .to_response(ctx.request));
              }});
}

void ApiKeyCheck::on_request(Request& req, RequestLocal&) {
  if (!key_ || req.method == "OPTIONS") return;
  const auto& s = req.segments;
  if (s.empty() || s[0] != "api") return;
  // The size test limits the exemption to exactly /api/0/info; a longer path below it still needs
  // the key.
  if (s.size() == 3 && s[1] == "0" && s[2] == "info") return;
  constexpr std::string_view kScheme = "Bearer ";
  auto auth = req.header("Authorization");
  if (auth && auth->size() >= kScheme.size() && auth->starts_with(kScheme) &&
      constant_time_equal(auth->substr(kScheme.size()), *key_))
    return;
  hl::log::debug(kTarget, "API key check failed for {}", loggable_uri(req, *key_));
  req.reroute("/apikey_fairing");
}

}  // namespace hl::server::endpoints
