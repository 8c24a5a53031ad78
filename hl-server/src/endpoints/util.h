// Error answers shared by every route, filter and catcher.
#pragma once

#include <string>

#include "endpoints/router.h"

namespace hl::server::endpoints {

// An error answer: the status and {"message": text}.
struct HttpErrorJson {
  int status = 500;
  std::string message;

  // Content-Type "application/json" and the compact JSON body. When the text cannot be
  // written as JSON the failure is logged and the answer is the 500 error page.
  Response to_response(const Request& req) const;
};

// The catchers' message: the reason phrase, plus ": " and the text a failing body guard left
// for this request (taken out).
HttpErrorJson catcher_message(int status, RequestContext& ctx);

}  // namespace hl::server::endpoints
