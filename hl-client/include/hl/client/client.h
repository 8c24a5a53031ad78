// HlClient: the client of the server's REST API for one server.
//
// Every call runs its exchange to completion on the calling thread; the blocking forms in
// blocking.h take the same arguments and give the same results.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hl/client/single_instance.h"
#include "hl/client/wire.h"
#include "hl/models/bucket.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/result.h"
#include "hl/models/url_host.h"

namespace hl::client {

// A parsed http or https URL, always with a host and an absolute path.
struct Url {
  using HostKind = models::UrlHost::Kind;

  std::string scheme;
  HostKind host_kind = HostKind::Domain;
  std::string host;              // serialised: lower-case domain, dotted IPv4, "[...]" IPv6
  std::optional<uint16_t> port;  // none for the scheme's default port
  std::string path = "/";        // percent-encoded
  std::optional<std::string> query;

  std::string str() const;     // scheme://host[:port]path[?query]
  std::string origin() const;  // scheme://host[:port]
  // Url { scheme: "http", cannot_be_a_base: false, username: "", password: None,
  //       host: Some(Ipv4(127.0.0.1)), port: Some(5600), path: "/", query: None, fragment: None }
  std::string debug_string() const;
  bool is_loopback() const;
};

// Parses "{scheme}://{host}:{port}" by the rules browsers use for http and https URLs. The
// error is the parser's ("invalid IPv6 address", "invalid domain character", "empty host", ...).
Result<Url, std::string> parse_base_url(std::string_view scheme, std::string_view host, uint16_t port);

struct ErrorCause {
  enum class Kind { Other, Timeout, Connect };
  Kind kind = Kind::Other;
  std::string text;
};

// The error of every request.
struct ClientError {
  enum class Kind { Builder, Request, Redirect, Status, Decode };

  Kind kind = Kind::Request;
  std::optional<uint16_t> status;     // set for Status
  std::optional<std::string> reason;  // the reason phrase the answer carried
  std::optional<std::string> url;
  std::vector<ErrorCause> causes;  // outermost first

  // The kind's text ("error sending request", "HTTP status client error (404 Not Found)", ...)
  // followed, when the URL is known, by " for url (<url>)".
  std::string text() const;
  std::string debug_string() const;
  bool is_timeout() const;
  bool is_connect() const;
  // The causes' texts joined by ": "; empty without a cause.
  std::string cause_text() const;
  // text(), then ": " and cause_text() when there is a cause.
  std::string full_text() const;
};

// An error of construction or of the wait for the server: any of the errors below.
class BoxedError {
 public:
  // A plain message; its debug form is the message in quotes.
  static BoxedError message(std::string text);
  // A message with a debug form of its own.
  static BoxedError message(std::string text, std::string debug);
  BoxedError(ClientError e) : value_(std::move(e)) {}
  BoxedError(SingleInstanceError e) : value_(std::move(e)) {}

  std::string text() const;
  std::string debug_string() const;
  const ClientError* client_error() const { return std::get_if<ClientError>(&value_); }
  const SingleInstanceError* lock_error() const { return std::get_if<SingleInstanceError>(&value_); }

 private:
  struct Message {
    std::string text;
    std::string debug;
  };
  explicit BoxedError(Message m) : value_(std::move(m)) {}
  std::variant<Message, ClientError, SingleInstanceError> value_;
};

class Transport;

// How long one request may take, from connecting to the last byte of the answer, unless the
// call is given its own time-out.
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};

class HlClient {
 public:
  // Checks the scheme ("http" or "https"), parses the base URL, reads this machine's host name,
  // prepares the HTTP handle (optional bearer key, 120 s total time-out per request) and takes
  // the lock "<name>-at-<host>-on-<port>". Sends nothing.
  static Result<HlClient, BoxedError> create(std::string_view scheme, std::string_view host, uint16_t port,
                                             std::string_view name, std::optional<std::string> api_key);

  HlClient(HlClient&&) noexcept;
  HlClient& operator=(HlClient&&) noexcept;
  ~HlClient();

  // Base URL + "api/0" + the segments, each percent-encoded as one segment. A segment that is
  // exactly "." or ".." is refused (builder error): it would address another resource; so is
  // one that is not valid UTF-8, which the server would read as another id.
  Result<Url, ClientError> url(const std::vector<std::string_view>& segments) const;

  Result<Info, ClientError> get_info(std::chrono::milliseconds timeout = kRequestTimeout) const;
  // The value stored under "settings.<key>", JSON null for a key never set. Only answers of 200
  // to 299 count; an object naming a member twice is a decode error.
  Result<models::Json, ClientError> get_setting(std::string_view key,
                                                std::chrono::milliseconds timeout = kRequestTimeout) const;
  // POST /api/0/query: one result per period, in order. Only answers of 200 to 299 count; an
  // answer that is not a JSON array is a decode error.
  Result<std::vector<models::Json>, ClientError> query(std::string_view program,
                                                       const std::vector<models::TimeInterval>& periods,
                                                       std::chrono::milliseconds timeout = kRequestTimeout) const;
  Result<BucketMap, ClientError> get_buckets() const;
  Result<models::Bucket, ClientError> get_bucket(std::string_view bucket_id) const;
  Result<void, ClientError> create_bucket(const models::Bucket& bucket,
                                          std::chrono::milliseconds timeout = kRequestTimeout) const;
  Result<std::vector<models::Event>, ClientError> get_events(std::string_view bucket_id,
                                                             std::optional<models::DateTime> start,
                                                             std::optional<models::DateTime> end,
                                                             std::optional<uint64_t> limit) const;
  Result<void, ClientError> insert_events(std::string_view bucket_id, std::vector<models::Event> events) const;
  Result<void, ClientError> heartbeat(std::string_view bucket_id, const models::Event& event, double pulsetime,
                                      std::chrono::milliseconds timeout = kRequestTimeout) const;
  Result<void, ClientError> delete_event(std::string_view bucket_id, int64_t event_id) const;
  Result<int64_t, ClientError> get_event_count(std::string_view bucket_id, std::optional<models::DateTime> start,
                                               std::optional<models::DateTime> end) const;
  // Probes GET /api/0/info with growing pauses (0.1, 0.2, 0.4, 0.8, then 1 s) for at most 10 s.
  Result<void, BoxedError> wait_for_start() const;
  // Ends every request of this client under way, from any thread, and fails every later one
  // at once with the cause "request cancelled": for a program that is stopping.
  void cancel_requests() const;

  const Url& baseurl() const { return baseurl_; }
  const std::string& name() const { return name_; }
  const std::string& hostname() const { return hostname_; }
  const SingleInstance& single_instance() const { return single_instance_; }
  // "HlClient(baseurl=" + the base URL's debug form + ")".
  std::string debug_string() const;

 private:
  HlClient(Url baseurl, std::shared_ptr<Transport> client, std::string name, std::string hostname, SingleInstance lock);

  Url baseurl_;
  std::shared_ptr<Transport> client_;
  std::string name_;
  std::string hostname_;
  SingleInstance single_instance_;
};

}  // namespace hl::client
