// The cross-origin policy. Log target "hl_server::endpoints::cors".
#include "endpoints/cors.h"


#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "hl/server/config.h"
#include "hl/models/text.h"
#include "hl/platform/ip_address.h"

namespace hl::server::endpoints {
namespace {

constexpr std::string_view kTarget = "hl_server::endpoints::cors";
constexpr std::string_view kBuiltinExtension = "chrome-extension://kdjfhgapmnoleibcgkpajnhdmfoclebi";
constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "DELETE", "OPTIONS", "HEAD", "TRACE", "CONNECT", "PATCH"};

// Decides how `parse_origin` classifies a scheme: one with a port here becomes a web origin and is
// compared by scheme, host and port, while nullopt makes the origin opaque.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Applied to the host after percent-decoding, so an encoded delimiter is refused like a plain one:
// "a%2Fb" decodes to "a/b" and fails on the slash. Bytes from 0x80 up pass.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '%': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// Web origins are tried against the exact list first and fall through to the patterns when none
// matches. Opaque origins go straight to the patterns, and a "null" origin is turned down before
// any pattern can match it.
bool origin_allowed(const CorsOptions& o, const Origin& origin) {
  if (origin.kind == Origin::Kind::Null) return false;
  if (origin.kind == Origin::Kind::Web) {
    for (const auto& e : o.exact)
      if (e.scheme == origin.scheme && e.host == origin.host && e.port == origin.port) return true;
  }
  return o.set && o.set->search(origin.text);
}

// Splits on commas, trims spaces and tabs, and drops empty items. Names are compared without
// regard to case and the first spelling is kept, so "X-A, x-a,,Accept" gives "X-A" and "Accept".
std::vector<std::string> header_names(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    std::string lower = models::to_lower_ascii(item);
    if (std::none_of(out.begin(), out.end(), [&](const std::string& s) { return models::to_lower_ascii(s) == lower; }))
      out.emplace_back(item);
  }
  return out;
}

}  // namespace

// Recognises more methods than the options allow, which lets `check_cors` tell the two cases
// apart: by default "put" becomes "PUT" and is refused with 403, while an unknown word gives
// nullopt and 400.
std::optional<std::string> method_name(std::string_view value) {
  std::string upper(value);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto m : kMethods)
    if (upper == m) return upper;
  return std::nullopt;
}

std::optional<Origin> parse_origin(std::string_view text) {
  if (text == "null") return Origin{Origin::Kind::Null, {}, {}, 0, "null"};
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = models::to_lower_ascii(text.substr(0, colon));
  // Indexing the first character is valid because a colon at position 0 was refused above, so the
  // scheme has at least one character.
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return std::nullopt;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;

  auto dport = default_port(scheme);
  // The text is kept exactly as received, since the patterns are matched against it and it is
  // echoed back when accepted.
  if (!dport) return Origin{Origin::Kind::Opaque, {}, {}, 0, std::string(text)};

  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // User info ends at the last '@', so in "a@b@host" the host is "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host_part, port_part;
  // A bracketed host holds colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_part = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_part = after.substr(1);
    }
  } else {
    // Without a colon, `pc` is npos and the whole authority is the host. With several, only the
    // last starts the port; the others stay in the host and are refused as forbidden characters.
    size_t pc = authority.rfind(':');
    host_part = authority.substr(0, pc);
    if (pc != std::string_view::npos) port_part = authority.substr(pc + 1);
  }
  if (host_part.empty()) return std::nullopt;

  Origin o;
  o.kind = Origin::Kind::Web;
  o.scheme = scheme;
  o.port = *dport;
  if (!port_part.empty()) {
    uint32_t p = 0;
    for (char c : port_part) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit so that `p` cannot overflow: it is at most 65535 before the next
      // multiplication by ten.
      if (p > 65535) return std::nullopt;
    }
    o.port = static_cast<uint16_t>(p);
  }
  if (host_part.front() == '[') {
    auto a = platform::parse_ipv6_address(host_part.substr(1, host_part.size() - 2));
    if (!a) return std::nullopt;
    o.host = "[" + platform::ipv6_address_text(*a) + "]";
  } else {
    // Decoding comes before lower-casing so that an encoded capital is folded too: "%41" becomes
    // "A" and then "a".
    std::string host = models::to_lower_ascii(percent_decode(host_part));
    for (unsigned char c : host)
      if (is_forbidden_host_char(c)) return std::nullopt;
    // A host whose last label is numeric must be an IPv4 address.
    std::string_view last = std::string_view(host).substr(host.rfind('.') == std::string::npos ? 0 : host.rfind('.') + 1);
    bool numeric = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric && !platform::is_ipv4_address(host)) return std::nullopt;
    o.host = std::move(host);
  }
  // The default port is left out, as browsers do in the Origin header, so the echoed text has the
  // form they compare with.
  o.text = o.scheme + "://" + o.host + (o.port != *dport ? fmt::format(":{}", o.port) : "");
  return o;
}

// The first pattern that does not compile fails the whole set, so no partly filled set is handed
// out. RE2's own logging is off because the error travels in the result.
hl::Result<std::shared_ptr<const PatternSet>, std::string> PatternSet::compile(const std::vector<std::string>& patterns) {
  // The constructor is private, which rules out `std::make_shared`.
  std::shared_ptr<PatternSet> set(new PatternSet());
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<re2::RE2>(p, opts);
    if (!re->ok()) return hl::err(fmt::format("regex parse error in {}: {}", models::debug_quoted(p), re->error()));
    set->patterns_.push_back(std::move(re));
  }
  return std::shared_ptr<const PatternSet>(std::move(set));
}

// Defined here because the header only forward-declares `re2::RE2`, and destroying the
// `unique_ptr` elements needs the complete type.
PatternSet::~PatternSet() = default;

bool PatternSet::search(std::string_view text) const {
  for (const auto& re : patterns_)
    if (re2::RE2::PartialMatch(text, *re)) return true;
  return false;
}

// Gathers the exact origins, beginning with this server's own port on both loopback names, then
// compiles the patterns. Any bad entry ends in a fatal result rather than being skipped.
Startup<CorsOptions> build_cors(const HLConfig& config) {
  CorsOptions o;
  std::vector<std::string> exact = {fmt::format("http://127.0.0.1:{}", config.port),
                                    fmt::format("http://localhost:{}", config.port)};
  exact.insert(exact.end(), config.cors.begin(), config.cors.end());
  if (config.testing) {
    exact.emplace_back("http://127.0.0.1:27180");
    exact.emplace_back("http://localhost:27180");
  }
  std::vector<std::string> opaque;
  // An unparsable or "null" entry fails at once, while opaque ones are collected so that a single
  // message can name them all.
  for (const auto& e : exact) {
    auto parsed = parse_origin(e);
    if (!parsed || parsed->kind == Origin::Kind::Null)
      return fatal(fmt::format("Failed to set up CORS: bad origin {}: relative URL without a base or invalid URL",
                               models::debug_quoted(e)));
    if (parsed->kind == Origin::Kind::Opaque) {
      opaque.push_back(e);
      continue;
    }
    // Compares the normalised parts, so different spellings of one origin collapse, as do the
    // testing origins when the configured port is 27180 as well.
    bool dup = std::any_of(o.exact.begin(), o.exact.end(), [&](const Origin& x) {
      return x.scheme == parsed->scheme && x.host == parsed->host && x.port == parsed->port;
    });
    if (!dup) o.exact.push_back(std::move(*parsed));
  }
  if (!opaque.empty()) {
    std::string list;
    for (const auto& x : opaque) list += (list.empty() ? "" : ", ") + models::debug_quoted(x);
    return fatal(fmt::format("Failed to set up CORS: the exact origins [{}] are opaque and belong in cors_regex", list));
  }
  // Extension origins have no default port and therefore parse as opaque, so patterns are the only
  // way to admit them.
  o.patterns = {std::string(kBuiltinExtension), "moz-extension://.*"};
  o.patterns.insert(o.patterns.end(), config.cors_regex.begin(), config.cors_regex.end());
  if (config.testing) o.patterns.emplace_back("chrome-extension://.*");
  auto set = PatternSet::compile(o.patterns);
  if (!set) return fatal("Failed to set up CORS: " + set.error());
  o.set = std::move(*set);
  return o;
}

// Malformed input is judged before policy: a bad origin or a missing or unknown preflight method
// gives 400, and only then can a disallowed origin or method give 403. A request without an Origin
// header keeps the default verdict.
CorsCheck check_cors(const CorsOptions& options, const Request& req) {
  CorsCheck c;
  auto origin_header = req.header("Origin");
  if (!origin_header) return c;
  // The reason is for the log; the client gets the error page of the status.
  auto refuse = [&](int status, std::string reason) {
    c.verdict = CorsVerdict::Refused;
    c.status = status;
    c.reason = std::move(reason);
    return c;
  };
  auto origin = parse_origin(*origin_header);
  if (!origin) return refuse(400, "The request header `Origin` contains an invalid URL");
  // Any OPTIONS request that carries an Origin counts as a preflight, so it must also name the
  // method it asks for.
  const bool preflight = req.method == "OPTIONS";
  std::optional<std::string> method;
  if (preflight) {
    auto acrm = req.header("Access-Control-Request-Method");
    if (!acrm) return refuse(400, "The request header `Access-Control-Request-Method` is required but is missing");
    method = method_name(*acrm);
    if (!method) return refuse(400, "The request header `Access-Control-Request-Method` has an invalid value");
  }
  if (!origin_allowed(options, *origin))
    return refuse(403, fmt::format("Origin '{}' is not allowed to request", *origin_header));
  // Holds the normalised text rather than the raw header; for opaque origins the two are the same.
  c.origin = origin->text;
  if (!preflight) {
    c.verdict = CorsVerdict::Accepted;
    return c;
  }
  if (std::find(options.allowed_methods.begin(), options.allowed_methods.end(), *method) ==
      options.allowed_methods.end())
    return refuse(403, fmt::format("Method '{}' is not allowed", *method));
  // The requested header names are not checked against a list; they are kept to be echoed in the
  // preflight answer.
  if (auto acrh = req.header("Access-Control-Request-Headers")) c.request_headers = header_names(*acrh);
  c.verdict = CorsVerdict::AcceptedPreflight;
  return c;
}

void apply_cors_headers(const CorsOptions& options, CorsVerdict verdict, const std::string& origin,
                        const std::vector<std::string>& request_headers, Response& res) {
  // Requests that are refused or not cross-origin leave the response untouched, including its Vary
  // header.
  if (verdict != CorsVerdict::Accepted && verdict != CorsVerdict::AcceptedPreflight) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  // The allowed origin differs from one request to the next, so caches must keep the answers apart
  // by Origin.
  res.set_header("Vary", "Origin");
  if (verdict == CorsVerdict::AcceptedPreflight) {
    std::string methods;
    for (const auto& m : options.allowed_methods) methods += (methods.empty() ? "" : ", ") + m;
    res.set_header("Access-Control-Allow-Methods", methods);
    if (!request_headers.empty()) {
      std::string names;
      for (const auto& h : request_headers) names += (names.empty() ? "" : ", ") + h;
      res.set_header("Access-Control-Allow-Headers", names);
    }
  }
  // Removed last, so values already on the response do not go out with an accepted answer.
  res.remove_header("Access-Control-Allow-Credentials");
  res.remove_header("Access-Control-Expose-Headers");
  res.remove_header("Access-Control-Max-Age");
}

void CorsFilter::on_ignite(Router& router) {
  // This is the target that `on_request` reroutes refused requests to.
  router.add({"cors_refusal", "GET", "/cors", "/<status>", std::nullopt, std::nullopt, [](RequestContext& ctx) {
                auto s = ctx.param("status").value_or("");
                int status = 0;
                // The limit of three digits keeps `std::stoi` in range, and the check for an empty
                // text keeps it from throwing.
                bool digits = !s.empty() && s.size() <= 3 &&
                              std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (digits) status = std::stoi(s);
                // Anything that is not a known status answers as 500, for example "abc" or "0404".
                if (!digits || reason_phrase(status) == "Unknown Error") status = 500;
                return Outcome::success(default_error_page(status, ctx.request));
              }});
}

// Stores the result in the request's local state, where `on_response` picks it up without checking
// again. A refusal is recorded before the reroute, so the error page gets no CORS headers.
void CorsFilter::on_request(Request& req, RequestLocal& local) {
  CorsCheck c = check_cors(*options_, req);
  local.cors = c.verdict;
  if (c.verdict == CorsVerdict::Refused) {
    hl::log::error(kTarget, "CORS Error: {}", c.reason);
    req.reroute(fmt::format("/cors/{}", c.status));
    return;
  }
  local.cors_origin = std::move(c.origin);
  local.cors_headers = std::move(c.request_headers);
}

void CorsFilter::on_response(const Request&, RequestLocal& local, Response& res) {
  apply_cors_headers(*options_, local.cors, local.cors_origin, local.cors_headers, res);
}

// Runs the check itself and puts the headers on its own response. An OPTIONS request without an
// Origin is not refused and gets an empty 200 without CORS headers.
Route cors_catch_all_options_route() {
  return {"cors_catch_all_options", "OPTIONS", "/", "/<catch_all_options_route..>", std::nullopt,
          std::numeric_limits<int>::max(), [](RequestContext& ctx) {
            CorsCheck c = check_cors(ctx.cors, ctx.request);
            if (c.verdict == CorsVerdict::Refused) return Outcome::success(default_error_page(c.status, ctx.request));
            hl::log::info(kTarget, "\"Catch all\" handling of CORS `OPTIONS` preflight for request {} {}",
                          ctx.request.method, loggable_uri(ctx.request, ctx.config.auth.api_key));
            Response res = Response::with(200, "", "");
            apply_cors_headers(ctx.cors, c.verdict, c.origin, c.request_headers, res);
            return Outcome::success(std::move(res));
          }};
}

// Works in two passes: first the values of "token" fields, then the secret wherever it stands in
// the path or query. "/p?a=1&token=x&b" becomes "/p?a=1&token=<redacted>&b".
std::string loggable_uri(const Request& req, std::optional<std::string_view> secret) {
  std::string out = req.path;
  if (!req.query.empty()) {
    out += '?';
    std::string_view q = req.query;
    bool first = true;
    while (true) {
      size_t amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      if (!first) out += '&';
      first = false;
      size_t eq = item.find('=');
      // The field name is decoded for the comparison, so "to%6Ben=x" is caught too, but it is
      // written out in its received spelling. Items without '=' are copied whole.
      if (eq != std::string_view::npos && percent_decode(item.substr(0, eq), true) == "token")
        out += std::string(item.substr(0, eq)) + "=<redacted>";
      else
        out += item;
      if (amp == std::string_view::npos) break;
      q = q.substr(amp + 1);
    }
  }
  // An empty secret must be skipped: it would be found at every position and the loop would not
  // end.
  if (secret && !secret->empty()) {
    for (size_t pos = out.find(*secret); pos != std::string::npos; pos = out.find(*secret, pos))
      out.replace(pos, secret->size(), "<redacted>");
  }
  return out;
}

}  // namespace hl::server::endpoints
