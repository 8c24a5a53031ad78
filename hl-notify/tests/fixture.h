// Fixtures of the hl-notify tests on top of the shared ones: a scratch HOME with its XDG
// folders, the real server in this process, a clock that tests set, a toaster that records
// and a pipe for output lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hl/models/datetime.h"
#include "hl/notify/clock.h"
#include "hl/notify/delivery.h"
#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"
#include "hl/test_support/server.h"

namespace hl::notify::testing {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a fresh folder for the test's lifetime; the
// system's known folders read them.
class ScratchHome {
 public:
  ScratchHome()
      : home_("HOME", dir_.path().string()),
        data_("XDG_DATA_HOME", data().string()),
        config_("XDG_CONFIG_HOME", config().string()) {}
  const fs::path& root() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path config() const { return dir_.path() / "config"; }

 private:
  test_support::ScratchDir dir_{"hl-notify"};
  test_support::ScopedEnv home_, data_, config_;
};

// The real server on a free port of 127.0.0.1 over an in-memory datastore; the test's own
// known folders stay in force.
inline test_support::InProcessServer::Options server_options(std::optional<std::string> api_key = std::nullopt) {
  test_support::InProcessServer::Options o;
  o.config.auth.api_key = std::move(api_key);
  o.own_folders = false;
  return o;
}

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
