// Fixtures of the hl-notify tests: a scratch HOME with its XDG folders, file helpers, a free
// loopback port, the real server in this process over an in-memory datastore, a clock that
// tests set, and a toaster that records.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/datastore/datastore.h"
#include "hl/models/datetime.h"
#include "hl/notify/clock.h"
#include "hl/notify/delivery.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/mod.h"

namespace hl::notify::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a fresh folder for the test's lifetime.
class ScratchHome {
 public:
  ScratchHome() {
    char tmpl[] = "/tmp/hl-notify-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", data().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  }
  ~ScratchHome() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path config() const { return root_ / "config"; }

 private:
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The real server on a free port of 127.0.0.1, in this process.
class InProcessServer {
 public:
  explicit InProcessServer(std::optional<std::string> api_key = std::nullopt) : port_(free_port()) {
    server::HLConfig c = server::HLConfig::defaults_for("default");
    c.port = port_;
    c.auth.api_key = std::move(api_key);
    auto state = std::make_unique<server::endpoints::ServerState>(
        datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {}), std::nullopt, "dev-test");
    auto built = server::endpoints::build_server(std::move(state), std::move(c));
    if (!built) {
      ADD_FAILURE() << built.error().message;
      return;
    }
    task_.emplace(server::endpoints::ServerTask::spawn(std::move(*built)));
    EXPECT_TRUE(task_->wait_until_listening(std::chrono::seconds(10)));
  }
  ~InProcessServer() { stop(); }
  void stop() {
    if (!task_) return;
    task_->shutdown();
    task_->join();
    task_.reset();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::optional<server::endpoints::ServerTask> task_;
};

class TestClock final : public Clock {
 public:
  explicit TestClock(models::DateTime now, const char* zone = "UTC") : now_(now), zone_(find_zone(zone)) {}
  models::DateTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  const date::time_zone* zone() const override { return zone_; }
  void set(models::DateTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void advance(int64_t secs) { set(now().checked_add(models::Duration::from_secs(secs)).value()); }

 private:
  mutable std::mutex mu_;
  models::DateTime now_;
  const date::time_zone* zone_;
};

class RecordingToaster final : public Toaster {
 public:
  Result<void, std::string> show(const std::string& summary, const std::string& body) override {
    std::lock_guard lk(mu_);
    if (fail) return err(std::string("no notification server"));
    shown.emplace_back(summary, body);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lk(mu_);
    return shown;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown;
};

// A pipe whose read end collects what a test's output lines were.
class OutputPipe {
 public:
  OutputPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~OutputPipe() {
    ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  int fd() const { return write_; }
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int read_ = -1, write_ = -1;
};

inline models::DateTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  auto days = date::sys_days{date::year{y} / m / d};
  return models::DateTime::from_parts(days.time_since_epoch().count() * 86400 + h * 3600 + min * 60 + s, 0);
}

}  // namespace hl::notify::testing
