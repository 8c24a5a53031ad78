// Fixtures of the hl-notify tests on top of the shared ones: a scratch HOME with its XDG
// folders, the real server in this process, a clock that tests set, a toaster that records
// and a file for output lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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
#include "hl/platform/descriptors.h"
#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"
#include "hl/test_support/server.h"

namespace hl::notify::testing {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The user's home, local data and configuration folders in a fresh folder for the test's
// lifetime, where the system's known folders find them.
class ScratchHome {
 public:
  ScratchHome() : folders_(data(), config(), root()) {}
  const fs::path& root() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path config() const { return dir_.path() / "config"; }

 private:
  test_support::ScratchDir dir_{"hl-notify"};
  test_support::ScopedUserFolders folders_;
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

// A file that collects a test's output lines: drain() gives what was written since its last call.
class OutputFile {
 public:
  OutputFile() {
    auto f = platform::OpenFile::create_new(path(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(f) << f.error().message();
    if (f) file_ = std::move(*f);
  }
  int fd() const { return file_.descriptor(); }
  std::string drain() {
    const std::string all = read_file(path());
    std::string out = all.substr(std::min(taken_, all.size()));
    taken_ = all.size();
    return out;
  }

 private:
  fs::path path() const { return dir_.file("output"); }
  test_support::ScratchDir dir_{"hl-notify-output"};
  platform::OpenFile file_;  // closed before the folder goes
  size_t taken_ = 0;
};

inline models::DateTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  auto days = date::sys_days{date::year{y} / m / d};
  return models::DateTime::from_parts(days.time_since_epoch().count() * 86400 + h * 3600 + min * 60 + s, 0);
}

}  // namespace hl::notify::testing
