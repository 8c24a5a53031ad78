// The HTTP handle of a client: one libcurl easy handle, reused for every request so that its
// connection stays open between calls, behind a mutex (an easy handle serves one transfer at
// a time).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::client {

// What one exchange gave: a transport error, the final answer's status and reason, its body.
struct Exchange {
  CURLcode code = CURLE_OK;
  std::string error_text;      // libcurl's own description of `code`
  long status = 0;             // of the final answer; 0 when none arrived
  std::string reason;          // its reason phrase, as sent
  bool head_complete = false;  // the final answer's status line and headers arrived
  std::string body;
};

class Transport {
 public:
  // `authorization`: the value of the Authorization header sent with every request.
  // `direct`: never use a proxy (for loopback servers).
  static Result<std::shared_ptr<Transport>, std::string> create(std::optional<std::string> authorization, bool direct);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // `method` is "GET", "POST" or "DELETE"; a body is sent as application/json. `timeout`
  // bounds the whole exchange, from connecting to the last byte of the answer.
  Exchange perform(std::string_view method, const std::string& url, const std::string* body,
                   std::chrono::milliseconds timeout);

 private:
  Transport() = default;

  std::mutex mu_;
  CURL* curl_ = nullptr;  // REQUIRES: mu_ held while used
  curl_slist* headers_ = nullptr;
  curl_slist* json_headers_ = nullptr;
  bool direct_ = false;
};

}  // namespace hl::client
