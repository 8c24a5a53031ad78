// Test fixtures: a scratch folder and a known-folder layer pointing into it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "hl/models/log.h"
#include "hl/platform/known_folders.h"

namespace hl::server::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh folder per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> n{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("hl-server-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
             (info ? std::string(info->name()) : std::string("x")));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Local and Roaming folders inside a scratch folder, installed for the test's duration.
class FoldersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    local = scratch.path() / "Local";
    roaming = scratch.path() / "Roaming";
    fs::create_directories(local);
    fs::create_directories(roaming);
    install(local, roaming);
  }
  void TearDown() override { platform::set_known_folders(nullptr); }

  void install(std::optional<fs::path> l, std::optional<fs::path> r) {
    auto k = std::make_shared<platform::FixedKnownFolders>();
    k->local = std::move(l);
    k->roaming = std::move(r);
    k->name = "test-host";
    platform::set_known_folders(k);
  }

  ScratchDir scratch;
  fs::path local, roaming;
};

// Collects log records for assertions.
class LogCapture : public hl::log::Sink {
 public:
  struct Line {
    hl::log::Level level;
    std::string target, message;
  };
  static std::shared_ptr<LogCapture> install(hl::log::Level level = hl::log::Level::Trace) {
    auto s = std::make_shared<LogCapture>();
    hl::log::set_max_level(level);
    hl::log::add_sink(s);
    return s;
  }
  ~LogCapture() override = default;
  void write(const hl::log::Record& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.message.find(needle) != std::string::npos) return true;
    return false;
  }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.message.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l.target + ": " + l.message + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Adds a LogCapture for one scope.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(hl::log::Level level = hl::log::Level::Trace) : sink_(LogCapture::install(level)) {}
  ~ScopedLogCapture() {
    hl::log::remove_sink(sink_);
    hl::log::set_max_level(hl::log::Level::Info);
  }
  LogCapture* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<LogCapture> sink_;
};

}  // namespace hl::server::testing
