// One HTTP GET with libcurl, the body handed over piece by piece as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hl/models/result.h"

namespace hl::updater {

// How the client may fetch. The defaults are the shipped ones.
struct FetchPolicy {
  std::string protocols = "https";  // also for redirects; tests of the plain layer add "http"
  std::optional<std::filesystem::path> ca_file;  // else the system's certificate store
  std::chrono::milliseconds connect_timeout{15'000};
  long low_speed_bytes = 1024;  // abort when slower than this per second ...
  std::chrono::seconds low_speed_time{60};  // ... for this long
  std::chrono::milliseconds total_timeout{30 * 60 * 1000};
  long max_redirects = 5;
  std::string user_agent = "hl-desk-updater/0.14.3";
};

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::string reason;  // the status line's reason phrase, or the usual one when it had none
  std::optional<uint64_t> content_length;  // "Content-Length" as an unsigned decimal number
};

// Called once with the final head when its status is 2xx, before any piece of the body.
using HeadFn = std::function<Result<void, std::string>(const ResponseHead&)>;
// Called for every piece of the body in order. An error ends the transfer with that text.
using BodyFn = std::function<Result<void, std::string>(std::span<const uint8_t>)>;

// GETs `url` with the extra `headers` ("Name: value"). A status outside 2xx is the error
// "<what> request failed with status: <code> <reason>"; a transfer failure is
// "<what> failed: <curl's text>". `what` is "Download" for the package.
Result<ResponseHead, std::string> fetch(const std::string& url, const std::vector<std::string>& headers,
                                        const FetchPolicy& policy, std::string_view what, const HeadFn& on_head,
                                        const BodyFn& on_body);

// The reason phrase of the usual status codes, "" for others.
std::string_view standard_reason(long status);

}  // namespace hl::updater
