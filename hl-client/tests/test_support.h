// Helpers of the client tests: a private data folder for lock files, a recording HTTP
// server and a raw TCP server whose connections can be dropped or left hanging.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hl/client/single_instance.h"
#include "hl/test_support/net.h"
#include "hl/test_support/scratch.h"

namespace hl::client::testing {

// Whether a test has a lock folder of its own. Not on Windows: no variable moves the user's
// local application data there, and the tests share the wine prefix's, one at a time
// (CMakeLists.txt).
#ifdef _WIN32
inline constexpr bool kPrivateLockFolder = false;
#else
inline constexpr bool kPrivateLockFolder = true;
#endif

// Points XDG_DATA_HOME, the folder of the lock files, at a fresh folder for the lifetime of the
// test (on Linux).
class TempDataHome {
 public:
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path lock_dir() const {
    return kPrivateLockFolder ? dir() / "hourloom" / "client_locks" : SingleInstance::lock_dir().value();
  }

 private:
  hl::test_support::ScratchDir dir_{"hl-client-test"};
  hl::test_support::ScopedEnv env_{"XDG_DATA_HOME", dir_.path().string()};
};

struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// Records every request and answers with `respond` (200 and "{}" unless told otherwise).
class StubServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  StubServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(Recorded{req.method, req.target, req.body, req.headers, req.remote_port});
        h = handler_;
      }
      h(req, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StubServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  httplib::Server& server() { return server_; }

  void respond(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  void respond_with(int status, std::string body) {
    respond([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Handler handler_ = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
  std::vector<Recorded> requests_;
};

// A TCP listener on 127.0.0.1 that hands each accepted connection to `on_accept` with its
// index; the connection is closed right after unless `on_accept` returns true (kept open,
// unanswered, until the server stops). Accept times are recorded.
class RawServer {
 public:
  using OnAccept = std::function<bool(int index, int fd)>;

  explicit RawServer(OnAccept on_accept) : on_accept_(std::move(on_accept)) {
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (int fd : kept_) hl::test_support::close_connection(fd);
  }

  int port() const { return listener_.port(); }
  std::vector<std::chrono::steady_clock::time_point> accept_times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

  // Reads one request head from `fd` (up to the blank line).
  static void read_head(int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const long n = hl::test_support::receive_some(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
  }
  static void send_all(int fd, const std::string& text) { hl::test_support::send_text(fd, text); }

 private:
  void run() {
    int index = 0;
    while (!stop_) {
      const int fd = listener_.accept_connection(std::chrono::milliseconds(20));
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
      }
      if (on_accept_(index++, fd)) {
        kept_.push_back(fd);
      } else {
        hl::test_support::close_connection(fd);
      }
    }
  }

  OnAccept on_accept_;
  hl::test_support::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<int> kept_;
};

}  // namespace hl::client::testing
