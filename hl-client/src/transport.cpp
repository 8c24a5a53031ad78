// libcurl behind the client's requests.
#include "transport.h"

#include <string>

namespace hl::client {

namespace {

void global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

curl_slist* append(curl_slist* list, const std::string& line, bool* ok) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) *ok = false;
  return next != nullptr ? next : list;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body.append(data, size * n);
  return size * n;
}

// Header lines, one per call. Interim answers (100 Continue) come first with a status line
// of their own; only the last status line counts.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    ex->head_complete = false;
    ex->reason.clear();
    ex->body.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3) code = code * 10 + (rest[i++] - '0');
      ex->status = code;
      if (i < rest.size() && rest[i] == ' ') {
        std::string_view reason = rest.substr(i + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        ex->reason = std::string(reason);
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->head_complete = true;
  }
  return size * n;
}

}  // namespace

Result<std::shared_ptr<Transport>, std::string> Transport::create(std::optional<std::string> authorization,
                                                                  bool direct) {
  global_init();
  std::shared_ptr<Transport> t(new Transport());
  t->direct_ = direct;
  t->curl_ = curl_easy_init();
  if (t->curl_ == nullptr) return hl::err(std::string("failed to create the HTTP handle"));
  bool ok = true;
  // No "Expect: 100-continue" round trip before a body.
  t->headers_ = append(t->headers_, "Expect:", &ok);
  t->json_headers_ = append(t->json_headers_, "Expect:", &ok);
  t->json_headers_ = append(t->json_headers_, "Content-Type: application/json", &ok);
  if (authorization) {
    t->headers_ = append(t->headers_, "Authorization: " + *authorization, &ok);
    t->json_headers_ = append(t->json_headers_, "Authorization: " + *authorization, &ok);
  }
  if (!ok) return hl::err(std::string("failed to build the default headers"));
  return t;
}

Transport::~Transport() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
  curl_slist_free_all(json_headers_);
}

Exchange Transport::perform(std::string_view method, const std::string& url, const std::string* body,
                            std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A reset keeps the handle's open connections, so the next request reuses them.
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() > 0 ? timeout.count() : 1));
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &ex);
  // Activity data for a server on this machine never goes through a proxy.
  if (direct_) curl_easy_setopt(curl_, CURLOPT_PROXY, "");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, body != nullptr ? json_headers_ : headers_);
  if (method == "POST") {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  } else if (method == "DELETE") {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  }
  ex.code = curl_easy_perform(curl_);
  if (ex.code != CURLE_OK) ex.error_text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(ex.code);
  // Nothing may point at this frame once the call is over.
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  return ex;
}

}  // namespace hl::client
