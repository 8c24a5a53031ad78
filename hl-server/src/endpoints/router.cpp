// Route matching (segments, ranks, formats, forwarding), catchers and the default error page.
#include "endpoints/router.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "endpoints/util.h"
#include "hl/models/log.h"
#include "hl/models/text.h"

namespace hl::server::endpoints {
namespace {

// Turns route patterns into ranked segment lists and answers requests by trying them in rank
// order. Router::add compiles and sorts a route; dispatch then walks the sorted list, lets
// matches() check each route and fill its parameters, and runs the handler. A handler's outcome
// ends the search with a response or an error status, or forwards to the next matching route.
// Error statuses go to the catcher with the longest matching base, or to the default page in JSON
// or HTML. Routes must all be added before dispatching starts, because the request context keeps a
// pointer into the route list.
constexpr std::string_view kTarget = "hl_server::endpoints";

constexpr auto iequals = models::iequals_ascii;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<name>" or "<name..>": the name and whether it takes the rest.
std::optional<std::pair<std::string, bool>> dynamic_part(std::string_view s) {
  // The shortest placeholder is one character between the brackets, so "<>" stays a static
  // segment.
  if (s.size() < 3 || s.front() != '<' || s.back() != '>') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  // The name must be non-empty for the dots to count: "<path..>" gives "path" and takes the rest,
  // while "<..>" is a plain parameter named "..".
  bool rest = s.size() > 2 && s.substr(s.size() - 2) == "..";
  if (rest) s.remove_suffix(2);
  return std::make_pair(std::string(s), rest);
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type) {
  // Without a semicolon find() returns npos and substr takes the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  return models::to_lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
}

// Default ranks: static paths before partly dynamic before fully dynamic; within each, a
// static query before a partly dynamic, a dynamic one, and none.
template <class Part>
int color(const std::vector<Part>& parts) {  // 0 static, 1 partial, 2 wild
  size_t dynamic = 0;
  for (const auto& p : parts)
    if (p.kind != Part::Kind::Static) ++dynamic;
  // An empty list also counts as static, which suits the root path; add() therefore handles a
  // missing query itself before calling this.
  if (dynamic == 0) return 0;
  return dynamic == parts.size() ? 2 : 1;
}

// Covers fewer codes than reason_phrase(), so a 409 page has the reason "Conflict" above the
// general sentence from the default case.
std::string_view description(int status) {
  switch (status) {
    case 400: return "The request could not be understood by the server due to malformed syntax.";
    case 401: return "The request requires user authentication.";
    case 403: return "The server refused to authorize the request.";
    case 404: return "The requested resource could not be found.";
    case 405: return "The request method is not supported for the requested resource.";
    case 413: return "The request is larger than the server is willing or able to process.";
    case 422: return "The request was well-formed but was unable to be followed due to semantic errors.";
    case 500: return "The server encountered an internal error while processing this request.";
    case 503: return "The server is currently unable to handle the request.";
    default: return "An unknown error has occurred.";
  }
}

// True when the client's most preferred media type (highest q, first among equals) is JSON.
bool prefers_json(const Request& req) {
  auto accept = req.header("Accept");
  if (!accept) return false;
  std::string_view rest = *accept;
  std::string best;
  // Starts below zero so that the first usable item is taken whatever its q value.
  double best_q = -1;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string type = media_type(item);
    if (type.empty()) continue;
    // An item without a q parameter, or with one that strtod cannot read, keeps the full weight of
    // 1.
    double q = 1;
    size_t qpos = item.find(";q=");
    if (qpos == std::string_view::npos) qpos = item.find("; q=");
    if (qpos != std::string_view::npos) {
      std::string qs(trim(item.substr(item.find('=', qpos) + 1)));
      char* end = nullptr;
      double v = std::strtod(qs.c_str(), &end);
      if (end != qs.c_str()) q = v;
    }
    // The strict comparison leaves the earlier item in place on a tie. For "text/html;q=0.8,
    // application/json" the weights are 0.8 and 1, so JSON wins; for "text/html, application/json"
    // HTML stays.
    if (q > best_q) {
      best_q = q;
      best = type;
    }
  }
  return best == "application/json";
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Decodes only a percent sign followed by two hex digits: "%41" becomes "A", while "%4" at the
    // end or "%zz" is copied through unchanged. The bounds test comes first so that neither digit
    // is read past the end.
    if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split_segments(std::string_view raw) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t slash = raw.find('/', pos);
    size_t end = slash == std::string_view::npos ? raw.size() : slash;
    // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a//b%2Fc/"
    // gives "a" and "b/c". Empty pieces are skipped, which makes doubled and trailing slashes
    // irrelevant to matching.
    if (end > pos) out.push_back(percent_decode(raw.substr(pos, end - pos)));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// ---- Request and Response ----

std::optional<std::string_view> Request::header(std::string_view name) const {
  if (!headers) return std::nullopt;
  auto it = headers->find(std::string(name));  // the map compares names without regard to case
  if (it == headers->end()) return std::nullopt;
  return std::string_view(it->second);
}

// Turns the request into a plain GET for another path. The segments must be rebuilt with the path,
// because matching reads only them; the headers stay, so a format check still sees the original
// Content-Type.
void Request::reroute(std::string new_path) {
  method = "GET";
  path = std::move(new_path);
  query.clear();
  segments = split_segments(path);
}

void Response::set_header(std::string_view name, std::string value) {
  // Removes each header of that name, whatever its letter case, so exactly one remains after the
  // append.
  remove_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }),
                headers.end());
}

bool Response::has_header(std::string_view name) const { return header(name).has_value(); }

// Returns a view into the stored value, which setting or removing a header can invalidate. The
// first match wins if the list holds several.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return std::string_view(h.second);
  return std::nullopt;
}

Response Response::with(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// ---- RequestContext ----

std::optional<std::string> RequestContext::param(std::string_view name) const {
  // Only a value of exactly one segment qualifies, so a rest parameter that caught several, or
  // none, yields nothing here and has to be read with rest(). Bytes that are not UTF-8 are
  // replaced in the returned copy.
  for (const auto& [n, v] : params)
    if (n == name && v.size() == 1) return models::utf8_lossy_per_byte(v[0]);
  return std::nullopt;
}

// Hands out the decoded segments without UTF-8 replacement. The pointer is good only until the
// context's parameters are replaced, as happens when dispatch() moves on to another route. An
// empty list means that the rest matched nothing, null that no such parameter exists.
const std::vector<std::string>* RequestContext::rest(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return &v;
  return nullptr;
}

std::optional<std::string> RequestContext::query(std::string_view name) const {
  std::string_view q = request.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = item.find('=');
    // The name is decoded before comparing, so an encoded name is found too. The first occurrence
    // wins: "a=1&a=2" gives "1" for "a".
    if (percent_decode(item.substr(0, eq), true) != name) continue;
    // Tells a bare name from a missing one: "?a" gives an empty string, not nullopt. Only the
    // first equals sign separates, so "a=b=c" has the value "b=c".
    return eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true);
  }
  return std::nullopt;
}

// ---- Router ----

void Router::add(Route route) {
  Compiled c;
  // The slash added here does no harm when the base ends with one or the path begins with one,
  // since split_segments() drops empty pieces. Both views below point into this string, so it has
  // to outlive the parsing.
  std::string full = route.base + "/" + route.path;
  size_t qmark = full.find('?');
  std::string_view path_part = std::string_view(full).substr(0, qmark);
  std::string_view query_part = qmark == std::string::npos ? std::string_view() : std::string_view(full).substr(qmark + 1);
  for (const auto& seg : split_segments(path_part)) {
    if (auto d = dynamic_part(seg))
      c.segments.push_back({d->second ? Segment::Kind::Rest : Segment::Kind::Param, d->first});
    else
      c.segments.push_back({Segment::Kind::Static, seg});
  }
  while (!query_part.empty()) {
    size_t amp = query_part.find('&');
    std::string_view item = query_part.substr(0, amp);
    query_part = amp == std::string_view::npos ? std::string_view() : query_part.substr(amp + 1);
    if (item.empty()) continue;
    if (auto d = dynamic_part(item))
      c.query.push_back({d->second ? QueryPart::Kind::Rest : QueryPart::Kind::Param, d->first});
    else
      c.query.push_back({QueryPart::Kind::Static, std::string(item)});
  }
  if (route.rank) {
    c.rank = *route.rank;
  } else {
    // Rows are the path's color, columns the query's, with the last column for no query. A path
    // such as "/buckets/<id>" is partly dynamic (row 1) and has no query (column 3), so it gets
    // -5; the lower number is tried first.
    static constexpr int kRanks[3][4] = {{-12, -11, -10, -9}, {-8, -7, -6, -5}, {-4, -3, -2, -1}};
    int q = c.query.empty() ? 3 : color(c.query);
    c.rank = kRanks[color(c.segments)][q];
  }
  // The registration number breaks ties between equal ranks, so of two such routes the one added
  // first is tried first. It is taken before the push, while the size still equals the new route's
  // position.
  c.order = routes_.size();
  c.route = std::move(route);
  routes_.push_back(std::move(c));
  std::stable_sort(routes_.begin(), routes_.end(), [](const Compiled& a, const Compiled& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
  });
}

void Router::add_catcher(std::string base, int status, Catcher catcher) {
  // Splitting the base like a request path allows comparison by whole segments: "/api" covers
  // "/api/x" but not "/apix". A base of "/" becomes an empty list, which is a prefix of every
  // path.
  catchers_.push_back({split_segments(base), status, std::move(catcher)});
}

bool Router::matches(const Compiled& c, const Request& req, std::string_view method,
                     std::vector<std::pair<std::string, std::vector<std::string>>>& params) const {
  // Compares with the method passed in, not the request's own, so that dispatch() can try GET
  // routes for a HEAD request. On a false return `params` may already hold some values, so each
  // attempt needs a fresh list.
  if (c.route.method != method) return false;
  const auto& segs = req.segments;
  size_t i = 0;
  for (const auto& p : c.segments) {
    if (p.kind == Segment::Kind::Rest) {
      // Takes whatever segments remain, possibly none, so "/files/<p..>" also matches "/files".
      // Setting the index to the end satisfies the length check after the loop.
      params.emplace_back(p.text, std::vector<std::string>(segs.begin() + static_cast<ptrdiff_t>(i), segs.end()));
      i = segs.size();
      break;
    }
    if (i >= segs.size()) return false;
    if (p.kind == Segment::Kind::Static && segs[i] != p.text) return false;
    if (p.kind == Segment::Kind::Param) params.emplace_back(p.text, std::vector<std::string>{segs[i]});
    ++i;
  }
  // Segments left over mean that the request path is longer than the pattern.
  if (i != segs.size()) return false;
  for (const auto& q : c.query) {
    // Dynamic query parts never decide a match; a handler reads their values with
    // RequestContext::query(), which tells it when one is absent.
    if (q.kind != QueryPart::Kind::Static) continue;
    bool found = false;
    std::string_view rest = req.query;
    while (!rest.empty() && !found) {
      size_t amp = rest.find('&');
      // The whole decoded item must equal the static text, so a route with "?a=b" takes "x=1&a=b"
      // but not "a=bc". Position within the query does not matter.
      found = percent_decode(rest.substr(0, amp), true) == q.text;
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    if (!found) return false;
  }
  if (c.route.format) {
    auto ct = req.header("Content-Type");
    // A route with a format refuses a request without a Content-Type. Parameters such as a charset
    // are ignored, and since the header is lower-cased, the route's format must be written in
    // lower case.
    if (!ct || media_type(*ct) != *c.route.format) return false;
  }
  return true;
}

namespace {

// A bucket id that is not UTF-8 would be read as text with U+FFFD in place of its faults, and
// two different ids would reach one bucket: it is refused before the handler runs.
std::optional<Response> bucket_id_refusal(const RequestContext& ctx) {
  // Only the parameter named "bucket_id" is examined; a route that names it differently gets no
  // such check.
  for (const auto& [name, segments] : ctx.params)
    if (name == "bucket_id" && segments.size() == 1 && !models::valid_utf8(segments[0]))
      return HttpErrorJson{400, "The bucket id is not valid UTF-8"}.to_response(ctx.request);
  return std::nullopt;
}

}  // namespace

Response Router::dispatch(RequestContext& ctx) const {
  // Holds the status of the latest forward, which becomes the answer if no later route takes the
  // request.
  int last_status = 404;
  auto run = [&](std::string_view method, bool& any) -> std::optional<Response> {
    for (const auto& c : routes_) {
      std::vector<std::pair<std::string, std::vector<std::string>>> params;
      if (!matches(c, ctx.request, method, params)) continue;
      // Set once a route matches, even if its handler then forwards. A HEAD request that a HEAD
      // route forwarded is therefore not tried again as GET.
      any = true;
      ctx.route = &c.route;
      ctx.params = std::move(params);
      if (auto refusal = bucket_id_refusal(ctx)) return std::move(*refusal);
      Outcome o;
      try {
        o = c.route.handler(ctx);
      } catch (const std::exception& e) {
        // An exception stops at this request: it is logged with the route's name and answered with
        // a JSON 500 directly, without going through the catchers.
        hl::log::error(kTarget, "Handler {} failed on {} {}: {}", c.route.name, ctx.request.method,
                       ctx.request.path, e.what());
        return HttpErrorJson{500, "Internal Server Error"}.to_response(ctx.request);
      } catch (...) {
        hl::log::error(kTarget, "Handler {} failed on {} {}: unknown exception", c.route.name,
                       ctx.request.method, ctx.request.path);
        return HttpErrorJson{500, "Internal Server Error"}.to_response(ctx.request);
      }
      switch (o.kind) {
        case Outcome::Kind::Success: return std::move(o.response);
        // A failure ends the search, and the catcher still sees the route and parameters that
        // produced it.
        case Outcome::Kind::Failure: return error_answer(o.status, ctx);
        // The break leaves only the switch, so the loop goes on to the next matching route.
        case Outcome::Kind::Forward: last_status = o.status; break;
      }
    }
    return std::nullopt;
  };
  bool any = false;
  if (auto r = run(ctx.request.method, any)) return std::move(*r);
  // A HEAD request that no HEAD route takes is answered as a GET without its body.
  if (!any && ctx.request.method == "HEAD")
    if (auto r = run("GET", any)) return std::move(*r);
  // A route that forwarded has left its pointer and parameters in the context; the catcher for an
  // unanswered request must not see them.
  ctx.route = nullptr;
  ctx.params.clear();
  // A path that exists only under another method also ends as 404, because matches() does not
  // report which part failed.
  return error_answer(any ? last_status : 404, ctx);
}

Response Router::error_answer(int status, RequestContext& ctx) const {
  const CatcherEntry* best = nullptr;
  const auto& segs = ctx.request.segments;
  for (const auto& c : catchers_) {
    // The length test also protects the comparison below, which reads as many request segments as
    // the base has.
    if (c.status != status || c.base.size() > segs.size()) continue;
    if (!std::equal(c.base.begin(), c.base.end(), segs.begin())) continue;
    // The longest base wins, and of two equal ones the first registered. With 404 catchers at "/"
    // and "/api", the path "/api/x" goes to the second.
    if (!best || c.base.size() > best->base.size()) best = &c;
  }
  if (!best) return default_error_page(status, ctx.request);
  try {
    return best->catcher(status, ctx);
  } catch (const std::exception& e) {
    hl::log::error(kTarget, "Catcher for {} failed: {}", status, e.what());
    // A failing catcher gets the built-in page, not another catcher, so an error while reporting
    // an error cannot loop.
    return default_error_page(500, ctx.request);
  }
}

// ---- Error page ----

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Unknown Error";
  }
}

Response default_error_page(int status, const Request& req) {
  std::string_view reason = reason_phrase(status);
  std::string_view desc = description(status);
  if (prefers_json(req)) {
    return Response::with(status, "application/json",
                          fmt::format("{{\n  \"error\": {{\n    \"code\": {},\n    \"reason\": \"{}\",\n    "
                                      "\"description\": \"{}\"\n  }}\n}}",
                                      status, reason, desc));
  }
  return Response::with(status, "text/html; charset=utf-8",
                        fmt::format("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                                    "<title>{0} {1}</title>\n</head>\n<body>\n<h1>{0}: {1}</h1>\n<p>{2}</p>\n"
                                    "<hr />\n<small>hl-server</small>\n</body>\n</html>\n",
                                    status, reason, desc));
}

void SecurityHeaders::on_response(const Request&, RequestLocal&, Response& res) {
  // Each header is added only when absent, so a handler that has set its own value, for example to
  // allow framing, keeps it.
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", "SAMEORIGIN");
  if (!res.has_header("Permissions-Policy")) res.set_header("Permissions-Policy", "interest-cohort=()");
}

}  // namespace hl::server::endpoints
