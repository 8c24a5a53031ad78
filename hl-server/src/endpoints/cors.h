// The cross-origin policy: accepted origins, preflight answers and the CORS headers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoints/router.h"
#include "hl/models/fatal.h"

namespace re2 {
class RE2;
}

namespace hl::server::endpoints {

// An Origin header value, classified.
struct Origin {
  enum class Kind { Null, Web, Opaque };
  Kind kind = Kind::Opaque;
  std::string scheme, host;  // web origins: lower case; host of IPv6 in brackets
  uint16_t port = 0;         // web origins: explicit or the scheme's default
  std::string text;          // web: normalised "scheme://host[:port]"; else as received
};

// The HTTP method a header value names (without regard to case), upper-cased; nullopt for none.
std::optional<std::string> method_name(std::string_view value);

// nullopt when the text is not a URL.
std::optional<Origin> parse_origin(std::string_view text);

// A set of unanchored patterns; matches when any pattern is found anywhere in the text.
class PatternSet {
 public:
  // The error is the pattern compiler's description.
  static hl::Result<std::shared_ptr<const PatternSet>, std::string> compile(const std::vector<std::string>& patterns);
  ~PatternSet();
  bool search(std::string_view text) const;

 private:
  PatternSet() = default;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

struct CorsOptions {
  std::vector<Origin> exact;             // web origins, duplicates collapsed
  std::vector<std::string> patterns;     // as configured
  std::shared_ptr<const PatternSet> set;  // compiled `patterns`
  std::vector<std::string> allowed_methods{"GET", "POST", "DELETE"};
};

// Built once from the configuration; the failure is "Failed to set up CORS: " and why.
Startup<CorsOptions> build_cors(const HLConfig& config);

// The outcome of checking one request against the options (no side effects).
struct CorsCheck {
  CorsVerdict verdict = CorsVerdict::NotCrossOrigin;
  int status = 0;           // refusals: 400 or 403
  std::string reason;       // refusals: the logged reason
  std::string origin;       // accepted: the origin to echo
  std::vector<std::string> request_headers;  // accepted preflight
};
CorsCheck check_cors(const CorsOptions& options, const Request& req);

// Sets the headers of an accepted request on `res` and removes the ones never sent.
void apply_cors_headers(const CorsOptions& options, CorsVerdict verdict, const std::string& origin,
                        const std::vector<std::string>& request_headers, Response& res);

class CorsFilter final : public Filter {
 public:
  explicit CorsFilter(std::shared_ptr<const CorsOptions> options) : options_(std::move(options)) {}
  std::string_view name() const override { return "CORS"; }
  // Mounts GET /cors/<status>, which answers the error page of that status.
  void on_ignite(Router& router) override;
  void on_request(Request& req, RequestLocal& local) override;
  void on_response(const Request& req, RequestLocal& local, Response& res) override;

 private:
  std::shared_ptr<const CorsOptions> options_;
};

// The catch-all OPTIONS route, ranked after every other route.
Route cors_catch_all_options_route();

// The request's URI for logs, with the value of a "token" query field and every occurrence
// of `secret` replaced, so that no key reaches a log line.
std::string loggable_uri(const Request& req, std::optional<std::string_view> secret = std::nullopt);

}  // namespace hl::server::endpoints
