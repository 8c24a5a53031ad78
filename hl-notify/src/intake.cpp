// The notification intake.
#include "hl/notify/intake.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "hl/models/json.h"
#include "hl/models/text.h"
#include "text.h"

namespace hl::notify {

namespace {

// Takes notification requests over HTTP on the loopback address and puts them in the notification
// queue. http_server_loop copies the needed parts of each request into an IntakeRequest and passes
// it to handle_intake under a mutex, so requests are judged one at a time. handle_intake checks
// origin, host, path, type and size before it looks into the body, and read_notification_request
// then turns the body into a Notification. The answer 200 means queued, not shown. The loop holds
// its thread until its Shutdown is signalled.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The port must be spelled out: for port 5667, "LocalHost:5667" passes, while "localhost" alone
// does not. A request sent under another name that merely resolves to this machine is refused, as
// is one without a Host.
bool host_allowed(const std::optional<std::string>& host, uint16_t port) {
  if (!host) return false;
  const std::string h = lower(*host);
  return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
}

bool is_json(const std::optional<std::string>& type) {
  if (!type) return false;
  // Parameters are cut off at the first semicolon, so "Application/JSON ; charset=utf-8" leaves
  // "application/json " and the loop below drops the blank. Without a semicolon, find gives npos
  // and the whole text is kept.
  std::string t = lower(type->substr(0, type->find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t == "application/json";
}

// Null is a valid way to say that there is no sender; any other value that is not a string is an
// error.
Result<std::optional<std::string>, std::string> read_sender(const models::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return err(fmt::format("invalid type: {}, expected a string", describe_json(v)));
  return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

// Accepts an object, or an array in the fixed order title, message, sender. In the array the
// sender may be null but not left out: ["Hi", "Text", null] is read, ["Hi", "Text"] fails on its
// length. In the object the sender may be absent, and unknown members are ignored.
Result<Notification, std::string> read_notification_request(std::string_view body) {
  auto parsed = models::parse_json_unique_members(body);
  if (!parsed) return err(parsed.error().text());
  const models::Json& v = *parsed;
  Notification n;
  n.kind = NotificationKind::External;
  if (v.is_array()) {
    if (v.size() != 3) return err(fmt::format("invalid length {}, expected struct NotificationRequest with 3 elements", v.size()));
    if (!v[0].is_string()) return err(fmt::format("invalid type: {}, expected a string", describe_json(v[0])));
    if (!v[1].is_string()) return err(fmt::format("invalid type: {}, expected a string", describe_json(v[1])));
    n.title = v[0].get<std::string>();
    n.message = v[1].get<std::string>();
    auto sender = read_sender(v[2]);
    if (!sender) return err(sender.error());
    n.sender = std::move(*sender);
    return n;
  }
  if (!v.is_object()) return err(fmt::format("invalid type: {}, expected struct NotificationRequest", describe_json(v)));
  // Both names fill the same field, so having both is a duplicate even when one is null. This also
  // means that the loop at the end sets the sender at most once.
  if (v.contains("sender") && v.contains("watcher")) return err(std::string("duplicate field `sender`"));
  for (const char* field : {"title", "message"}) {
    if (!v.contains(field)) return err(fmt::format("missing field `{}`", field));
    if (!v[field].is_string()) return err(fmt::format("invalid type: {}, expected a string", describe_json(v[field])));
  }
  n.title = v["title"].get<std::string>();
  n.message = v["message"].get<std::string>();
  for (const char* field : {"sender", "watcher"}) {
    if (!v.contains(field)) continue;
    auto sender = read_sender(v[field]);
    if (!sender) return err(sender.error());
    n.sender = std::move(*sender);
  }
  return n;
}

IntakeReply handle_intake(const IntakeRequest& r, uint16_t port, NotificationQueue* queue) {
  // Browsers attach an Origin header to the POST requests of web pages, so refusing the header
  // whatever its value keeps pages from raising notifications. This comes before the path test:
  // such a request gets 403 even for an unknown path.
  if (r.has_origin || !host_allowed(r.host, port)) return {403, "Forbidden"};
  // The query part is ignored: "/notify?x=1" matches, "/notify/" does not.
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (r.method != "POST" || path != "/notify") return {404, "Not Found"};
  if (!is_json(r.content_type)) return {415, "Unsupported Media Type"};
  if (r.body.size() > kMaxIntakeBody) return {413, "Payload Too Large"};
  if (!models::valid_utf8(r.body)) {
    log::warn(kLog, "Failed to read request body: {}", "stream did not contain valid UTF-8");
    return {400, "Failed to read body"};
  }
  auto n = read_notification_request(r.body);
  if (!n) {
    log::warn(kLog, "Invalid JSON in request body: {}", n.error());
    return {400, "Invalid JSON"};
  }
  // Copied now because the notification is moved into the queue before the success line is logged;
  // the title below is copied for the same reason.
  const std::string shown_sender = log_text(n->sender.value_or("unknown"));
  if (queue == nullptr) {
    log::error(kLog, "Notification queue not initialized");
    return {503, "Service Unavailable"};
  }
  // Measuring the queue and pushing are separate steps. The mutex in http_server_loop keeps two
  // requests from both claiming the last free place.
  if (size_t waiting = queue->size(); waiting >= kIntakeQueueLimit) {
    log::warn(kLog, "Failed to queue HTTP notification: queue full (len: {}, sender: {})", waiting, shown_sender);
    return {429, "Too Many Requests (Buffer Full)"};
  }
  if (queue->stopped()) {
    log::error(kLog, "Failed to queue HTTP notification: channel disconnected (sender: {})", shown_sender);
    return {503, "Service Unavailable"};
  }
  const std::string title = log_text(n->title);
  queue->push(std::move(*n));
  log::info(kLog, "Successfully queued HTTP notification request from \"{}\": {}", shown_sender, title);
  return {200, "OK"};
}

void http_server_loop(Shutdown& shutdown, uint16_t port, NotificationQueue* queue) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log::info(kLog, "Starting HTTP server thread on {}", address);
  httplib::Server server;
  // Bodies beyond this are refused while they are read; the intake's own limit is lower.
  server.set_payload_max_length(4 * kMaxIntakeBody);
  std::mutex one_at_a_time;
  // One handler for every path of every method the framework reads (it answers others
  // itself), after the body is read.
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    IntakeRequest r;
    r.method = req.method;
    r.target = req.target;
    // An absent header stays nullopt rather than turning into an empty string; host_allowed and
    // is_json refuse nullopt.
    if (req.has_header("Host")) r.host = req.get_header_value("Host");
    r.has_origin = req.has_header("Origin");
    if (req.has_header("Content-Type")) r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    IntakeReply reply;
    {
      // The HTTP library runs handlers on several threads, so without this lock handle_intake
      // could run concurrently with itself.
      std::lock_guard lk(one_at_a_time);
      reply = handle_intake(r, port, queue);
    }
    res.status = reply.status;
    res.set_content(reply.body, "text/plain; charset=UTF-8");
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);
  // Binding is done on this thread, before any serving, so a port already in use is logged and
  // ends only this loop; the rest of the service carries on.
  if (!server.bind_to_port("127.0.0.1", port)) {
    log::error(kLog, "Failed to start HTTP server: {}", fmt::format("could not listen on {}", address));
    return;
  }
  // listen_after_bind blocks until stop is called, hence a thread of its own while this one waits
  // for the shutdown. The join must follow the stop, because the serving thread uses the local
  // server object.
  std::thread serving([&] { server.listen_after_bind(); });
  shutdown.wait();
  server.stop();
  serving.join();
  log::info(kLog, "Shutdown signal received, stopping HTTP server thread");
  log::info(kLog, "HTTP server thread stopped");
}

}  // namespace hl::notify
