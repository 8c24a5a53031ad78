// HlClient: construction, URL building, the shared send step, every API request and the
// wait for the server.
#include "hl/client/client.h"

#include <fmt/format.h>

#include <thread>

#include "hl/models/debug_text.h"
#include "hl/models/text.h"
#include "hl/platform/known_folders.h"
#include "transport.h"
#include "url_text.h"
#include "wait_schedule.h"

namespace hl::client {

using models::Bucket;
using models::DateTime;
using models::Event;
using models::Json;

namespace {

// Stands in for the reason phrase when the answer carried none, as with HTTP/2, which has no
// phrase on the wire. The table holds error codes only, since ClientError::text() is its one user.
std::string_view standard_reason(uint16_t code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Reached by codes without an entry, such as 499, and by the 0 that text() uses when no status
    // is set.
    default: return "<unknown status code>";
  }
}

// The switch has no default, so a compiler can warn when a kind is added without a name. The
// return after it serves only values outside the enum.
std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Builder: return "Builder";
    case ClientError::Kind::Request: return "Request";
    case ClientError::Kind::Redirect: return "Redirect";
    case ClientError::Kind::Status: return "Status";
    case ClientError::Kind::Decode: return "Decode";
  }
  return "";
}

// This machine's host name, with bytes that are not UTF-8 replaced by U+FFFD; empty when the
// system cannot tell it.
std::string local_hostname() {
  auto name = platform::known_folders()->computer_name();
  return name ? models::utf8_lossy_per_byte(*name) : std::string();
}

// Matches the parser's messages by their exact text, so a message reworded in parse_base_url must
// be changed here as well. One that is not listed falls through to its quoted form.
std::string url_parse_debug(const std::string& message) {
  if (message == "empty host") return "EmptyHost";
  if (message == "invalid international domain name") return "IdnaError";
  if (message == "invalid port number") return "InvalidPort";
  if (message == "invalid IPv4 address") return "InvalidIpv4Address";
  if (message == "invalid IPv6 address") return "InvalidIpv6Address";
  if (message == "invalid domain character") return "InvalidDomainCharacter";
  return models::debug_quoted(message);
}

// Used by wait_for_start when the info answer does not decode; the other calls report such errors
// through decode_error.
std::string json_error_debug(const models::JsonError& e) {
  return fmt::format("Error({}, line: {}, column: {})", models::debug_quoted(e.message), e.line, e.column);
}

// Every ClientError of this file is built here, so each one carries the full URL, query included.
// Status and reason stay unset; check_response adds them for a refused answer.
ClientError make_error(ClientError::Kind kind, const Url& url, std::vector<ErrorCause> causes = {}) {
  ClientError e;
  e.kind = kind;
  e.url = url.str();
  e.causes = std::move(causes);
  return e;
}

// The body arrived whole but its content was not what the call expects. The cause is of kind
// Other, so neither is_timeout() nor is_connect() holds for it.
ClientError decode_error(const Url& url, const models::JsonError& json) {
  return make_error(ClientError::Kind::Decode, url, {ErrorCause{ErrorCause::Kind::Other, json.text()}});
}

// Turns libcurl's result code into the cause kind that is_timeout() and is_connect() look for. A
// time-out counts as one whether or not the answer had begun.
ErrorCause transport_cause(const Exchange& ex) {
  ErrorCause cause{ErrorCause::Kind::Other, ex.error_text};
  switch (ex.code) {
    case CURLE_OPERATION_TIMEDOUT: cause.kind = ErrorCause::Kind::Timeout; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      // Once a complete answer head has arrived the server was evidently reached, so a connection
      // code no longer counts as a failure to connect and the cause stays Other.
      if (!ex.head_complete) cause.kind = ErrorCause::Kind::Connect;
      break;
    default: break;
  }
  return cause;
}

// What a call does with the body of an accepted answer. Read needs all of it; Drop is content with
// the head, so a body that breaks off does not turn the call into a failure.
enum class Answer { Read, Drop };

// Which answers count as success: anything below 400, or only 200 to 299.
enum class Statuses { Below400, Only2xx };

}  // namespace

std::string ClientError::text() const {
  std::string out;
  switch (kind) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Redirect: out = "error following redirect"; break;
    case Kind::Status: {
      uint16_t code = status.value_or(0);
      // The server's own phrase wins over the table, unless it is missing or empty.
      std::string_view phrase = reason && !reason->empty() ? std::string_view(*reason) : standard_reason(code);
      // Every code below 500 is worded as a client error, which takes in a code below 400 refused
      // by a call that accepts only 200 to 299. The code is padded to three digits.
      out = fmt::format("HTTP status {} error ({:03} {})", code < 500 ? "client" : "server", code, phrase);
      break;
    }
    case Kind::Decode: out = "error decoding response body"; break;
  }
  if (url) out += " for url (" + *url + ")";
  return out;
}

std::string ClientError::debug_string() const {
  std::string kind_text(kind_name(kind));
  if (kind == Kind::Status) kind_text += fmt::format("({})", status.value_or(0));
  std::string out = "ClientError { kind: " + kind_text;
  if (url) out += ", url: " + models::debug_quoted(*url);
  if (!causes.empty()) out += ", source: " + models::debug_quoted(cause_text());
  return out + " }";
}

// Looks at the whole chain and not at the kind, so a decode error whose body timed out halfway is
// a time-out too.
bool ClientError::is_timeout() const {
  for (const ErrorCause& c : causes) {
    if (c.kind == ErrorCause::Kind::Timeout) return true;
  }
  return false;
}

bool ClientError::is_connect() const {
  for (const ErrorCause& c : causes) {
    if (c.kind == ErrorCause::Kind::Connect) return true;
  }
  return false;
}

// Causes "a" and "b" give "a: b", the outermost first.
std::string ClientError::cause_text() const {
  std::string out;
  for (const ErrorCause& c : causes) {
    if (!out.empty()) out += ": ";
    out += c.text;
  }
  return out;
}

std::string ClientError::full_text() const {
  std::string causes = cause_text();
  return causes.empty() ? text() : text() + ": " + causes;
}

BoxedError BoxedError::message(std::string text) {
  // The quoted form has to be made before the text is moved from in the next statement.
  std::string debug = models::debug_quoted(text);
  return BoxedError(Message{std::move(text), std::move(debug)});
}

BoxedError BoxedError::message(std::string text, std::string debug) {
  return BoxedError(Message{std::move(text), std::move(debug)});
}

std::string BoxedError::text() const {
  if (auto* m = std::get_if<Message>(&value_)) return m->text;
  if (auto* c = std::get_if<ClientError>(&value_)) return c->text();
  // The variant has three alternatives and two are ruled out above, so this get finds its type.
  return std::get<SingleInstanceError>(value_).text();
}

std::string BoxedError::debug_string() const {
  if (auto* m = std::get_if<Message>(&value_)) return m->debug;
  if (auto* c = std::get_if<ClientError>(&value_)) return c->debug_string();
  return std::get<SingleInstanceError>(value_).debug_string();
}

HlClient::HlClient(Url baseurl, std::shared_ptr<Transport> client, std::string name, std::string hostname,
                   SingleInstance lock)
    : baseurl_(std::move(baseurl)),
      client_(std::move(client)),
      name_(std::move(name)),
      hostname_(std::move(hostname)),
      single_instance_(std::move(lock)) {}

// Moving empties the source's client_ pointer, and every request dereferences it. A moved-from
// client may therefore only be destroyed or assigned to.
HlClient::HlClient(HlClient&&) noexcept = default;
HlClient& HlClient::operator=(HlClient&&) noexcept = default;
HlClient::~HlClient() = default;

// The checks run before anything is acquired and the lock comes last, so a bad argument never
// leaves a lock held. Each failure returns at once with the first problem found.
Result<HlClient, BoxedError> HlClient::create(std::string_view scheme, std::string_view host, uint16_t port,
                                              std::string_view name, std::optional<std::string> api_key) {
  // An exact comparison: "HTTP" in capitals is refused too.
  if (scheme != "http" && scheme != "https") {
    return err(BoxedError::message(fmt::format("Unsupported protocol {}, expected \"http\" or \"https\"", scheme)));
  }
  // These would end the host inside the URL (moving the rest into the path, query or user
  // part) or move the lock file out of its folder.
  if (host.find_first_of("/\\?#@") != std::string_view::npos) {
    return err(BoxedError::message(fmt::format(
        "Invalid host {}: a host may not contain \"/\", \"\\\", \"?\", \"#\" or \"@\"", models::debug_quoted(host))));
  }
  Result<Url, std::string> baseurl = parse_base_url(scheme, host, port);
  // The message stays the parser's own; only the debug form is translated into an error name.
  if (!baseurl) return err(BoxedError::message(baseurl.error(), url_parse_debug(baseurl.error())));

  // An unknown host name does not fail construction; hostname() is then an empty string.
  std::string hostname = local_hostname();

  std::optional<std::string> authorization;
  if (api_key) {
    std::string value = "Bearer " + *api_key;
    for (char ch : value) {
      auto c = static_cast<unsigned char>(ch);
      // A line break in the key would end the header and let the rest pass as a header of its own.
      // Tab is let through, as are spaces and bytes from 0x80 up; the other control characters and
      // DEL are refused.
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return err(BoxedError::message("failed to parse header value", "InvalidHeaderValue"));
      }
    }
    authorization = std::move(value);
  }
  // The key is moved into the transport and not kept in the client, so debug_string() has no key
  // to print.
  auto transport = Transport::create(std::move(authorization), baseurl->is_loopback());
  if (!transport) return err(BoxedError::message(transport.error()));

  std::string lock_host(host);
  // "localhost" has nine characters, so a host of another length needs no lower-casing.
  if (host.size() == 9) {
    std::string lower;
    // Lowers ASCII letters by hand, which keeps the result independent of the process's locale:
    // "LocalHost" becomes "localhost".
    for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "localhost") lock_host = "127.0.0.1";
  }
  auto lock = SingleInstance::create(fmt::format("{}-at-{}-on-{}", name, lock_host, port));
  if (!lock) return err(BoxedError(lock.error()));

  return HlClient(std::move(*baseurl), std::move(*transport), std::string(name), std::move(hostname), std::move(*lock));
}

std::string HlClient::debug_string() const { return "HlClient(baseurl=" + baseurl_.debug_string() + ")"; }

// Works on a copy of the base URL, so calls do not affect each other. Segments "buckets" and "my
// id" give the path /api/0/buckets/my%20id, and an empty last segment gives a trailing slash.
Result<Url, ClientError> HlClient::url(const std::vector<std::string_view>& segments) const {
  Url url = baseurl_;
  std::string path = url.path;
  // The base path is normally "/". Without this step the result would begin with "//api".
  if (!path.empty() && path.back() == '/') path.pop_back();
  append_path_segment(path, "api");
  append_path_segment(path, "0");
  for (std::string_view segment : segments) {
    // Encoding cannot defuse these two: dots are not escaped in a path, and URL handling resolves
    // "." and ".." away, which would turn buckets/.. into another resource.
    bool relative = segment == "." || segment == "..";
    if (relative) {
      // Added unencoded only so that the error's URL shows the offending segment; the function
      // returns before this path is used for a request.
      path += '/';
      path += segment;
    } else {
      append_path_segment(path, segment);
    }
    if (relative) {
      url.path = path;
      return err(make_error(
          ClientError::Kind::Builder, url,
          {ErrorCause{ErrorCause::Kind::Other, fmt::format("the path segment {} would address another resource",
                                                           models::debug_quoted(segment))}}));
    }
    // The server reads a segment as text: bytes that are not UTF-8 would name another id.
    if (!models::valid_utf8(segment)) {
      // The segment is already in the path, percent-encoded, so the error's URL shows its raw
      // bytes.
      url.path = path;
      return err(make_error(ClientError::Kind::Builder, url,
                            {ErrorCause{ErrorCause::Kind::Other,
                                        fmt::format("the path segment {} is not valid UTF-8",
                                                    models::debug_quoted(segment))}}));
    }
  }
  url.path = std::move(path);
  return url;
}

namespace {

// The send step every request shares: no answer is a request error (or a builder or redirect
// error), an answer of 400 to 599 a status error whose body is not looked at (with
// Statuses::Only2xx every answer outside 200 to 299). When the body of another answer cannot
// be read whole, a call that wants it gets a decode error and one that drops it succeeds.
Result<std::string, ClientError> check_response(Transport& transport, const Url& url, std::string_view method,
                                                const std::string* body, std::chrono::milliseconds timeout,
                                                Answer answer, Statuses statuses = Statuses::Below400) {
  std::string target = url.str();
  // From here on ex.head_complete tells whether there was an answer at all, and ex.code whether
  // the exchange ran to its end. The two are independent: a body cut short has a complete head and
  // an error code.
  Exchange ex = transport.perform(method, target, body, timeout);
  // A 304 passes under Below400 and is refused under Only2xx.
  bool refused = statuses == Statuses::Only2xx ? (ex.status < 200 || ex.status > 299)
                                               : (ex.status >= 400 && ex.status <= 599);
  // Tested before ex.code, so a 404 whose body broke off is still reported as a 404. Without a
  // complete head the status means nothing, hence the first condition.
  if (ex.head_complete && refused) {
    ClientError e = make_error(ClientError::Kind::Status, url);
    e.status = static_cast<uint16_t>(ex.status);
    if (!ex.reason.empty()) e.reason = ex.reason;
    return err(std::move(e));
  }
  if (ex.code == CURLE_OK) return std::move(ex.body);
  // The server accepted the request but its body did not arrive whole. Reporting an error to a
  // call that ignores the body would make a completed write look failed and invite the caller to
  // send it again.
  if (ex.head_complete) {
    if (answer == Answer::Drop) return std::string();
    return err(make_error(ClientError::Kind::Decode, url, {transport_cause(ex)}));
  }
  // No answer head arrived. The two codes below are told apart because a malformed URL or a
  // redirect loop will not be cured by trying again, and wait_for_start decides by this kind.
  ClientError::Kind kind = ClientError::Kind::Request;
  if (ex.code == CURLE_URL_MALFORMAT) kind = ClientError::Kind::Builder;
  if (ex.code == CURLE_TOO_MANY_REDIRECTS) kind = ClientError::Kind::Redirect;
  return err(make_error(kind, url, {transport_cause(ex)}));
}

// A missing time adds nothing, so callers can pass both ends without testing them first.
void append_time_pair(std::string& query, std::string_view key, const std::optional<DateTime>& t) {
  if (t) append_form_pair(query, key, format_query_time(*t));
}

}  // namespace

Result<Json, ClientError> HlClient::get_setting(std::string_view key, std::chrono::milliseconds timeout) const {
  auto url = this->url({"settings", key});
  if (!url) return err(url.error());
  auto body = check_response(*client_, *url, "GET", nullptr, timeout, Answer::Read, Statuses::Only2xx);
  if (!body) return err(body.error());
  // Uses the stricter parser, which refuses an object naming a member twice; otherwise one of the
  // two values would be lost unnoticed.
  auto value = models::parse_json_unique_members(*body);
  if (!value) return err(decode_error(*url, value.error()));
  return std::move(*value);
}

Result<std::vector<Json>, ClientError> HlClient::query(std::string_view program,
                                                       const std::vector<models::TimeInterval>& periods,
                                                       std::chrono::milliseconds timeout) const {
  // The empty segment ends the path in a slash that is taken off again below. The two steps belong
  // together: dropping only the first would cut the path to /api/0/quer.
  auto url = this->url({"query", ""});
  if (!url) return err(url.error());
  // The path has no trailing slash: "/api/0/query".
  url->path.pop_back();
  std::string body = encode_query(program, periods);
  auto answer = check_response(*client_, *url, "POST", &body, timeout, Answer::Read, Statuses::Only2xx);
  if (!answer) return err(answer.error());
  auto value = models::parse_json(*answer);
  if (!value) return err(decode_error(*url, value.error()));
  // Valid JSON of another shape, such as an object, is reported as a decode error like a syntax
  // error, but without a line and column.
  if (!value->is_array()) {
    return err(make_error(ClientError::Kind::Decode, *url,
                          {ErrorCause{ErrorCause::Kind::Other, "invalid type: expected a sequence of results"}}));
  }
  std::vector<Json> results;
  results.reserve(value->size());
  // The parsed document is not used afterwards, so its elements are moved out, keeping their
  // order.
  for (Json& v : *value) results.push_back(std::move(v));
  return results;
}

Result<Info, ClientError> HlClient::get_info(std::chrono::milliseconds timeout) const {
  auto url = this->url({"info"});
  if (!url) return err(url.error());
  auto body = check_response(*client_, *url, "GET", nullptr, timeout, Answer::Read);
  if (!body) return err(body.error());
  auto info = decode_info(*body);
  if (!info) return err(decode_error(*url, info.error()));
  return *info;
}

Result<BucketMap, ClientError> HlClient::get_buckets() const {
  // The empty segment gives the path its trailing slash: /api/0/buckets/.
  auto url = this->url({"buckets", ""});
  if (!url) return err(url.error());
  auto body = check_response(*client_, *url, "GET", nullptr, kRequestTimeout, Answer::Read);
  if (!body) return err(body.error());
  auto buckets = decode_bucket_map(*body);
  if (!buckets) return err(decode_error(*url, buckets.error()));
  return std::move(*buckets);
}

Result<Bucket, ClientError> HlClient::get_bucket(std::string_view bucket_id) const {
  auto url = this->url({"buckets", bucket_id});
  if (!url) return err(url.error());
  auto body = check_response(*client_, *url, "GET", nullptr, kRequestTimeout, Answer::Read);
  if (!body) return err(body.error());
  // Events inside the bucket that cannot be read are dropped by the decoder, whereas get_events
  // fails on the first one.
  auto bucket = decode_bucket(*body);
  if (!bucket) return err(decode_error(*url, bucket.error()));
  return std::move(*bucket);
}

Result<void, ClientError> HlClient::create_bucket(const Bucket& bucket, std::chrono::milliseconds timeout) const {
  auto url = this->url({"buckets", bucket.id});
  if (!url) return err(url.error());
  std::string body = encode_bucket(bucket);
  // Answer::Drop makes the status alone decide: any answer outside 400 to 599 counts as success,
  // whatever its body says.
  auto answer = check_response(*client_, *url, "POST", &body, timeout, Answer::Drop);
  if (!answer) return err(answer.error());
  return {};
}

// With only a limit of 10 the request goes to /api/0/buckets/<id>/events?limit=10.
Result<std::vector<Event>, ClientError> HlClient::get_events(std::string_view bucket_id, std::optional<DateTime> start,
                                                             std::optional<DateTime> end,
                                                             std::optional<uint64_t> limit) const {
  auto url = this->url({"buckets", bucket_id, "events"});
  if (!url) return err(url.error());
  std::string query;
  append_time_pair(query, "start", start);
  append_time_pair(query, "end", end);
  if (limit) append_form_pair(query, "limit", fmt::format("{}", *limit));
  // An empty string stored here would still be a present query, so the field stays unset when
  // there are no parameters.
  if (!query.empty()) url->query = std::move(query);
  auto body = check_response(*client_, *url, "GET", nullptr, kRequestTimeout, Answer::Read);
  if (!body) return err(body.error());
  auto events = decode_event_list(*body);
  if (!events) return err(decode_error(*url, events.error()));
  return std::move(*events);
}

Result<void, ClientError> HlClient::insert_events(std::string_view bucket_id, std::vector<Event> events) const {
  auto url = this->url({"buckets", bucket_id, "events"});
  if (!url) return err(url.error());
  // All events go out in one request, so one status answers for the whole list.
  std::string body = encode_event_list(events);
  auto answer = check_response(*client_, *url, "POST", &body, kRequestTimeout, Answer::Drop);
  if (!answer) return err(answer.error());
  return {};
}

Result<void, ClientError> HlClient::heartbeat(std::string_view bucket_id, const Event& event, double pulsetime,
                                              std::chrono::milliseconds timeout) const {
  auto url = this->url({"buckets", bucket_id, "heartbeat"});
  if (!url) return err(url.error());
  std::string query;
  // Shortest decimal that reads back the same, never an exponent: 120.0 is "120".
  append_form_pair(query, "pulsetime", models::display_f64(pulsetime));
  // A pulse time of 120.0 ends the URL in /heartbeat?pulsetime=120; the event itself travels in
  // the body.
  url->query = std::move(query);
  std::string body = encode_event(event);
  auto answer = check_response(*client_, *url, "POST", &body, timeout, Answer::Drop);
  if (!answer) return err(answer.error());
  return {};
}

// Acts on the transport that every request of this client goes through, the probes of
// wait_for_start included.
void HlClient::cancel_requests() const { client_->cancel(); }

Result<void, ClientError> HlClient::delete_event(std::string_view bucket_id, int64_t event_id) const {
  // url() takes string views, so the number's text needs an owner that lives through that call.
  std::string id = fmt::format("{}", event_id);
  auto url = this->url({"buckets", bucket_id, "events", id});
  if (!url) return err(url.error());
  auto answer = check_response(*client_, *url, "DELETE", nullptr, kRequestTimeout, Answer::Drop);
  if (!answer) return err(answer.error());
  return {};
}

Result<int64_t, ClientError> HlClient::get_event_count(std::string_view bucket_id, std::optional<DateTime> start,
                                                       std::optional<DateTime> end) const {
  // Takes the same start and end as get_events, written the same way, but has no limit.
  auto url = this->url({"buckets", bucket_id, "events", "count"});
  if (!url) return err(url.error());
  std::string query;
  append_time_pair(query, "start", start);
  append_time_pair(query, "end", end);
  if (!query.empty()) url->query = std::move(query);
  auto body = check_response(*client_, *url, "GET", nullptr, kRequestTimeout, Answer::Read);
  if (!body) return err(body.error());
  auto count = decode_event_count(*body);
  if (!count) return err(decode_error(*url, count.error()));
  return *count;
}

// Each round probes, then decides between success, a final error and another try after a pause.
// The deadline is fixed once before the loop, so slow probes use up the same allowance as the
// pauses do.
Result<void, BoxedError> HlClient::wait_for_start() const {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  auto url = this->url({"info"});
  if (!url) return err(BoxedError(url.error()));
  // A steady clock, so that setting the system time during the wait neither shortens nor extends
  // it.
  const steady_clock::time_point deadline = steady_clock::now() + wait_schedule::kLimit;
  auto expired = [&] {
    return err(BoxedError::message(
        fmt::format("Server at {} not responding after {} seconds of retrying", url->origin(),
                    std::chrono::duration_cast<std::chrono::seconds>(wait_schedule::kLimit).count())));
  };
  // Rounds up, so that a remainder of 0.4 ms counts as 1 ms. A result of zero or less therefore
  // means that the deadline has really passed, and a probe is never given a time-out of zero.
  auto remaining = [&] { return std::chrono::ceil<milliseconds>(deadline - steady_clock::now()); };

  milliseconds pause = wait_schedule::kFirstPause;
  for (;;) {
    milliseconds left = remaining();
    if (left <= milliseconds::zero()) return expired();
    // A probe never runs past the limit: the wait is abandoned wherever it is then.
    milliseconds timeout = std::min(wait_schedule::attempt_timeout(pause), left);
    auto body = check_response(*client_, *url, "GET", nullptr, timeout, Answer::Read);
    if (body) {
      // A complete answer that is no info record ends the wait at once: something is listening,
      // and asking again would not change what it says.
      auto info = decode_info(*body);
      if (!info) return err(BoxedError::message(info.error().text(), json_error_debug(info.error())));
      return {};
    }
    const ClientError& e = body.error();
    // Unreachable, no answer in time, or an answer whose body broke off: the server may still
    // be starting. Anything else is its answer, or a request that can never be sent.
    bool retry =
        e.kind == ClientError::Kind::Request || e.kind == ClientError::Kind::Decode || e.is_connect() || e.is_timeout();
    // A refused connection is tried again, while a 401 or a 500 is returned to the caller straight
    // away.
    if (!retry) return err(BoxedError(e));
    // Measured afresh, because the probe itself may have used up most of the time.
    left = remaining();
    if (left <= milliseconds::zero()) return expired();
    // With a pause of 1 s and 300 ms left it sleeps 300 ms, and the check at the top of the loop
    // then reports the expiry.
    std::this_thread::sleep_for(std::min(pause, left));
    // If every probe is refused instantly, pauses of 0.1, 0.2, 0.4 and 0.8 s put the fifth probe
    // at 1.5 s, and one follows each second after that up to 9.5 s.
    pause = wait_schedule::next_pause(pause);
  }
}

}  // namespace hl::client
