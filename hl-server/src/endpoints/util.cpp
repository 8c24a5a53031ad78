// HttpErrorJson answers and the catchers' message.
#include "endpoints/util.h"

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "text.h"

namespace hl::server::endpoints {

Response HttpErrorJson::to_response(const Request& req) const {
  if (!text::valid_utf8(message)) {
    hl::log::error("hl_server::endpoints::util", "Failed to serialize error response: {}",
                   "invalid UTF-8 in the message");
    return default_error_page(500, req);
  }
  std::string body = "{\"message\":";
  models::append_json_string(body, message);
  body += "}";
  return Response::with(status, "application/json", std::move(body));
}

HttpErrorJson catcher_message(int status, RequestContext& ctx) {
  std::string message(reason_phrase(status));
  if (auto detail = ctx.local.guard_message.take()) message += ": " + *detail;
  return {status, std::move(message)};
}

}  // namespace hl::server::endpoints
