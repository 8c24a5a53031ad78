// The notification intake: POST /notify on 127.0.0.1:<http_port> puts a notification of kind
// external on the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hl/models/result.h"
#include "hl/notify/delivery.h"
#include "hl/notify/shutdown.h"

namespace hl::notify {

inline constexpr size_t kMaxIntakeBody = 64 * 1024;
inline constexpr size_t kIntakeQueueLimit = 10;

struct IntakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::optional<std::string> host;
  bool has_origin = false;  // browsers send Origin with every cross-site POST
  std::optional<std::string> content_type;
  std::string body;
};

struct IntakeReply {
  int status = 200;
  std::string body;
};

// {"title", "message", "sender"|"watcher"} or [title, message, sender].
Result<Notification, std::string> read_notification_request(std::string_view body);

// Before anything else: a Host other than 127.0.0.1:<port> or localhost:<port>, or any
// Origin, is 403 "Forbidden" (no web page may post or read); then 404 for anything but
// POST /notify, 415 "Unsupported Media Type" unless the body is application/json, 413
// "Payload Too Large" above 64 KiB; then the body and the queue.
IntakeReply handle_intake(const IntakeRequest& request, uint16_t port, NotificationQueue* queue);

// Serves until `shutdown`; a port that cannot be bound is logged and ends the thread.
void http_server_loop(Shutdown& shutdown, uint16_t port, NotificationQueue* queue);

}  // namespace hl::notify
