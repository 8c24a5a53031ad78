// The server's own request model, router and filter chain on top of cpp-httplib.
//
// cpp-httplib only hands every request to one catch-all handler per method; everything from
// there on is ours: the request filters (which may reroute a request), the route table with
// its segment matching, ranks, body formats and forwarding, the catchers and the default
// error page. Filters and routes see the same decoded, normalised path segments.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace hl::server {
struct HLConfig;
}

namespace hl::server::endpoints {

class ServerState;
struct CorsOptions;

// The path split at "/", empty segments dropped, each percent-decoded (bytes, unchecked).
std::vector<std::string> split_segments(std::string_view raw_path);
// %XX escapes decoded; a malformed escape stays as written. `plus_is_space` for query values.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// What the filters and the router see of a request. Filters may reroute it.
struct Request {
  std::string method;                 // as received, e.g. "GET"
  std::string path;                   // raw (percent-encoded) path
  std::string query;                  // raw query, without "?"
  std::vector<std::string> segments;  // split_segments(path)
  const httplib::Headers* headers = nullptr;
  const httplib::Request* raw = nullptr;  // body and multipart parts

  // The first value of a header (names without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Path and query as the client sent them (or as rerouted).
  std::string uri() const { return query.empty() ? path : path + "?" + query; }
  // A refusal: method GET and a new path without query.
  void reroute(std::string new_path);
};

// Per-request storage that filters, guards and catchers share.
class GuardErrorMessage {
 public:
  void set(std::string text) {
    std::lock_guard lk(mu_);
    text_ = std::move(text);
  }
  std::optional<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(text_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
};

enum class CorsVerdict { NotCrossOrigin, Accepted, AcceptedPreflight, Refused };

struct RequestLocal {
  GuardErrorMessage guard_message;
  CorsVerdict cors = CorsVerdict::NotCrossOrigin;
  std::string cors_origin;                 // the origin to echo
  std::vector<std::string> cors_headers;  // requested headers of an accepted preflight
};

// A streamed body for answers too large to hold (downloads).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::optional<size_t> length() const = 0;
  // Bytes read into `buf`, 0 at the end, or nullopt on failure.
  virtual std::optional<size_t> read(char* buf, size_t cap) = 0;
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::string body;
  std::shared_ptr<BodyStream> stream;  // used instead of body when set
  std::vector<std::pair<std::string, std::string>> headers;

  // Replaces every value of the header (names without regard to case).
  void set_header(std::string_view name, std::string value);
  void remove_header(std::string_view name);
  bool has_header(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  static Response with(int status, std::string content_type, std::string body);
};

// What a route handler or a guard decides.
struct Outcome {
  enum class Kind { Success, Failure, Forward };
  Kind kind = Kind::Success;
  int status = 200;
  Response response;

  static Outcome success(Response r) { return {Kind::Success, r.status, std::move(r)}; }
  // Ends routing; the catcher for `status` answers.
  static Outcome failure(int status) { return {Kind::Failure, status, {}}; }
  // Lets the next matching route try; `status` stays if none takes the request.
  static Outcome forward(int status) { return {Kind::Forward, status, {}}; }
};

struct Route;

// Everything a handler may read for one request.
struct RequestContext {
  const Request& request;
  RequestLocal& local;
  ServerState& state;
  const HLConfig& config;
  const CorsOptions& cors;
  const Route* route = nullptr;
  // Matched path parameters: name -> decoded segment(s).
  std::vector<std::pair<std::string, std::vector<std::string>>> params;

  // A one-segment parameter as text, invalid UTF-8 replaced by U+FFFD.
  std::optional<std::string> param(std::string_view name) const;
  // A "<name..>" parameter's segments.
  const std::vector<std::string>* rest(std::string_view name) const;
  // The first value of a query field, decoded ("+" as a blank).
  std::optional<std::string> query(std::string_view name) const;
};

using Handler = std::function<Outcome(RequestContext&)>;

struct Route {
  std::string name;
  std::string method;  // "GET", "POST", ...
  std::string base;    // mount point, e.g. "/api/0/buckets"
  std::string path;    // route path with its query part, e.g. "/<bucket_id>/events?<start>&<end>"
  std::optional<std::string> format;  // media type the body must carry
  std::optional<int> rank;            // default: from the path and query kinds
  Handler handler;
};

// A catcher answers error statuses of requests whose path lies under its base.
using Catcher = std::function<Response(int status, RequestContext&)>;

class Router {
 public:
  void add(Route route);
  void add_catcher(std::string base, int status, Catcher catcher);

  // Routes the request and answers it, catchers and error page included. Never throws.
  Response dispatch(RequestContext& ctx) const;
  // The answer for an error status: the catcher for the longest matching base, else the
  // default error page.
  Response error_answer(int status, RequestContext& ctx) const;

  size_t route_count() const { return routes_.size(); }

 private:
  struct Segment {
    enum class Kind { Static, Param, Rest } kind;
    std::string text;  // static text or parameter name
  };
  struct QueryPart {
    enum class Kind { Static, Param, Rest } kind;
    std::string text;
  };
  struct Compiled {
    Route route;
    std::vector<Segment> segments;
    std::vector<QueryPart> query;
    int rank = 0;
    size_t order = 0;
  };
  struct CatcherEntry {
    std::vector<std::string> base;
    int status;
    Catcher catcher;
  };

  bool matches(const Compiled& c, const Request& req, std::string_view method,
               std::vector<std::pair<std::string, std::vector<std::string>>>& params) const;

  std::vector<Compiled> routes_;  // sorted by rank, then by order of addition
  std::vector<CatcherEntry> catchers_;
};

// The framework's default error page: HTML, or JSON when the client prefers JSON.
Response default_error_page(int status, const Request& req);
std::string_view reason_phrase(int status);

// A request filter: request hooks run before routing in attach order, response hooks after.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::string_view name() const = 0;
  // Once when the server starts: may mount routes and log.
  virtual void on_ignite(Router&) {}
  virtual void on_request(Request&, RequestLocal&) {}
  virtual void on_response(const Request&, RequestLocal&, Response&) {}
};

// Adds "X-Content-Type-Options", "X-Frame-Options" and "Permissions-Policy" when absent.
class SecurityHeaders final : public Filter {
 public:
  std::string_view name() const override { return "Shield"; }
  void on_response(const Request&, RequestLocal&, Response& res) override;
};

}  // namespace hl::server::endpoints
