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

// One transfer of `easy` on its own `multi` to its end, or until `cancelled` is set (the
// canceller wakes the wait).
CURLcode run(CURLM* multi, CURL* easy, const std::atomic<bool>& cancelled) {
  if (cancelled) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (cancelled) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // The handle's own time-out (CURLOPT_TIMEOUT_MS) ends the transfer; the wait only sleeps
    // until there is something to do.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

Result<std::shared_ptr<Transport>, std::string> Transport::create(std::optional<std::string> authorization,
                                                                  bool direct) {
  global_init();
  std::shared_ptr<Transport> t(new Transport());
  t->direct_ = direct;
  // The first handle now, so that a client that cannot make one fails at construction.
  Handle* first = t->take();
  if (first == nullptr) return hl::err(std::string("failed to create the HTTP handle"));
  t->give(first);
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
  for (auto& h : handles_) {
    curl_multi_cleanup(h->multi);
    curl_easy_cleanup(h->easy);
  }
  curl_slist_free_all(headers_);
  curl_slist_free_all(json_headers_);
}

Transport::Handle* Transport::take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!idle_.empty()) {
    Handle* h = idle_.back();
    idle_.pop_back();
    return h;
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = h->easy != nullptr ? curl_multi_init() : nullptr;
  if (h->multi == nullptr) {
    if (h->easy != nullptr) curl_easy_cleanup(h->easy);
    return nullptr;
  }
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

void Transport::give(Handle* h) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(h);
}

void Transport::cancel() {
  cancelled_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  // A wake-up stays pending until the next wait of that handle, so none is missed.
  for (auto& h : handles_) curl_multi_wakeup(h->multi);
}

Exchange Transport::perform(std::string_view method, const std::string& url, const std::string* body,
                            std::chrono::milliseconds timeout) {
  Exchange ex;
  Handle* h = take();
  if (h == nullptr) {
    ex.code = CURLE_OUT_OF_MEMORY;
    ex.error_text = "failed to create the HTTP handle";
    return ex;
  }
  CURL* curl = h->easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A reset clears the options only: the open connections stay with the multi handle, so the
  // next request on this handle reuses them.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() > 0 ? timeout.count() : 1));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  // Activity data for a server on this machine never goes through a proxy.
  if (direct_) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, body != nullptr ? json_headers_ : headers_);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
  } else if (method == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  ex.code = run(h->multi, curl, cancelled_);
  if (ex.code == CURLE_ABORTED_BY_CALLBACK) {
    ex.error_text = "request cancelled";
  } else if (ex.code != CURLE_OK) {
    ex.error_text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(ex.code);
  }
  // Nothing may point at this frame once the call is over.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  give(h);
  return ex;
}

}  // namespace hl::client
