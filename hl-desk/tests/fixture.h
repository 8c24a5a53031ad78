// Test helpers of hl-desk: a scratch folder with the known folders inside it, environment
// variables set for one scope, and a log sink that keeps what it is given.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hl/models/log.h"
#include "hl/platform/known_folders.h"

namespace hl::desk::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, std::string_view text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Sets (or, with nullopt, unsets) a variable and restores the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder per test with Local and Roaming below it, installed as the known folders.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root = fs::temp_directory_path() / ("hl-desk-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root);
    local = root / "Local";
    roaming = root / "Roaming";
    fs::create_directories(local);
    fs::create_directories(roaming);
    install(local);
  }
  void TearDown() override {
    platform::set_known_folders(nullptr);
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  void install(std::optional<fs::path> local_folder) {
    auto k = std::make_shared<platform::FixedKnownFolders>();
    k->local = std::move(local_folder);
    k->roaming = roaming;
    k->home_dir = root;
    k->name = "test-host";
    platform::set_known_folders(k);
  }

  fs::path root, local, roaming;
  ScopedEnv profile_{"HL_PROFILE", std::nullopt};
};

class CapturedLog : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  struct Line {
    log::Level level;
    std::string target, message;
  };
  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.message.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Captures every record for one scope.
class LogScope {
 public:
  LogScope() : sink_(std::make_shared<CapturedLog>()) {
    log::set_max_level(log::Level::Trace);
    log::add_sink(sink_);
  }
  ~LogScope() {
    log::remove_sink(sink_);
    log::set_max_level(log::Level::Info);
  }
  CapturedLog* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CapturedLog> sink_;
};

}  // namespace hl::desk::testing
