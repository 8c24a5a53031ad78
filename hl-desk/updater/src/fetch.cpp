// libcurl behind fetch(): certificate checks on, limited protocols, redirects and time.
#include "hl/updater/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "hl/platform/path_text.h"

namespace hl::updater {

namespace {

// Runs one blocking GET through a libcurl easy handle and turns its callbacks into a check of the
// head followed by a stream of body pieces. fetch() keeps a Transfer on its stack and gives its
// address to both callbacks. on_header refills the head for each response of a redirect chain;
// on_write settles it through finish_head before the first piece goes out. fetch() calls
// finish_head again after a clean transfer, which covers a response without a body. A callback
// that stops the transfer leaves its text in the Transfer, and that text wins over libcurl's.
struct Transfer {
  CURL* curl = nullptr;
  std::string_view what;
  const HeadFn* on_head = nullptr;
  const BodyFn* on_body = nullptr;
  ResponseHead head;   // of the response whose headers are being read or were read last
  bool head_done = false;
  std::optional<std::string> error;  // ours, when a callback stopped the transfer
};

// The result is a view into the caller's buffer. CR and LF go from the end alone, where a header
// line carries them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values, so a plain char above 0x7F must pass through
  // unsigned char first.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// libcurl hands over one header line per call, not NUL-terminated, so the view's length is the
// sole bound. Returning anything but the full size would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect, 100 Continue, or the final one): start over.
    t->head = ResponseHead{};
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", split at the next space into 404 and "Not
    // Found". An HTTP/2 status line has no phrase, so the reason stays empty until finish_head
    // fills it.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    const size_t sp = rest.find(' ');
    const std::string_view code = trim(rest.substr(0, sp));
    std::from_chars(code.data(), code.data() + code.size(), t->head.status);
    if (sp != std::string_view::npos) t->head.reason = std::string(trim(rest.substr(sp + 1)));
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "Content-Length")) {
    const std::string_view v = trim(line.substr(colon + 1));
    uint64_t n = 0;
    // The number must use up the whole value: "12x", "-5" or one beyond 64 bits counts as no
    // length at all rather than as a partial one.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) t->head.content_length = n;
    else t->head.content_length.reset();
  }
  return line.size();
}

// The final head is known once the first piece of its body arrives, or after the transfer.
bool finish_head(Transfer* t) {
  // Later pieces get the outcome of the first call, so the head callback runs at most once.
  if (t->head_done) return !t->error;
  t->head_done = true;
  long code = 0;
  // libcurl's own response code replaces the one parsed from the status line, and the 2xx test
  // rests on it.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  t->head.status = code;
  if (t->head.reason.empty()) t->head.reason = std::string(standard_reason(code));
  if (code < 200 || code > 299) {
    std::string status = std::to_string(code);
    if (!t->head.reason.empty()) status += " " + t->head.reason;
    t->error = fmt::format("{} request failed with status: {}", t->what, status);
    return false;
  }
  // The callbacks are std::function objects and may be empty; an empty one accepts everything.
  if (*t->on_head) {
    auto r = (*t->on_head)(t->head);
    if (!r) {
      t->error = r.error();
      return false;
    }
  }
  return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning 0 for a non-empty piece makes libcurl stop with a write error. The body of an error
  // response therefore never reaches on_body.
  if (!finish_head(t)) return 0;
  const size_t n = size * count;
  if (*t->on_body) {
    auto r = (*t->on_body)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n));
    if (!r) {
      t->error = r.error();
      return 0;
    }
  }
  return n;
}

void global_init() {
  // libcurl's global set-up is not thread-safe in every build, so concurrent first calls of
  // fetch() must go through this one gate.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string_view standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Result<ResponseHead, std::string> fetch(const std::string& url, const std::vector<std::string>& headers,
                                        const FetchPolicy& policy, std::string_view what, const HeadFn& on_head,
                                        const BodyFn& on_body) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return hl::err(fmt::format("{} failed: the HTTP client cannot be set up", what));
  Transfer t;
  t.curl = curl;
  t.what = what;
  t.on_head = &on_head;
  t.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // libcurl keeps a pointer to this list instead of copying it, so it is freed after the transfer
  // has ended.
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Without this, libcurl may use SIGALRM for name-lookup timeouts, which is unfit for a program
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, policy.protocols.c_str());
  // The redirect list equals the first one: with the default "https", a redirect to an http
  // address fails the transfer.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, policy.protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, policy.max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name; VERIFYPEER above covers just the chain
  // of trust.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl takes narrow (UTF-8) paths; a Windows path's own characters are UTF-16.
  const std::string ca_file = policy.ca_file ? platform::path_utf8(*policy.ca_file).value_or(policy.ca_file->string()) : "";
  if (policy.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, policy.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.low_speed_time.count()));
  // This bounds the whole transfer, redirects included: 1,800,000 ms, or 30 minutes, by default,
  // even when the speed stays above the low-speed limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.total_timeout.count()));
  // The loopback host is never reached through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, policy.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);

  const CURLcode rc = curl_easy_perform(curl);
  // After a failed transfer the head may be incomplete, so it is not judged and libcurl's error is
  // reported below.
  if (rc == CURLE_OK) finish_head(&t);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  // This test comes first because a callback's refusal also shows up as a write error in rc, whose
  // text would hide the real reason.
  if (t.error) return hl::err(*t.error);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += fmt::format(" ({})", std::string_view(errbuf));
    return hl::err(fmt::format("{} failed: {}", what, text));
  }
  return t.head;
}

}  // namespace hl::updater
