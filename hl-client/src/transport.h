// The HTTP handle of a client: libcurl easy handles, each in a multi handle of its own so that
// a transfer can be ended from another thread. A request takes an idle handle (or a new one)
// and gives it back afterwards, so requests from several threads run side by side and each
// handle's connection stays open for the next request.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Ends every exchange under way at once and fails every later one before it connects, with
  // CURLE_ABORTED_BY_CALLBACK (for a program that is stopping). Safe from any thread.
  void cancel();

 private:
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  Transport() = default;
  Handle* take();
  void give(Handle* h);

  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> handles_;  // REQUIRES: mu_ held
  std::vector<Handle*> idle_;                     // REQUIRES: mu_ held
  std::atomic<bool> cancelled_{false};
  curl_slist* headers_ = nullptr;
  curl_slist* json_headers_ = nullptr;
  bool direct_ = false;
};

}  // namespace hl::client
