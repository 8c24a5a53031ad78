// Fixtures of the sync engine's tests: a private HOME, real servers in this process, and
// small builders of buckets and events.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/datastore/datastore.h"
#include "hl/models/log.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/mod.h"
#include "hl/sync/accessmethod.h"

namespace hl::sync::testing {

namespace fs = std::filesystem;
using models::Bucket;
using models::DateTime;
using models::Duration;
using models::Event;
using models::Json;

constexpr int64_t kBase = 1735689600;  // 2025-01-01T00:00:00Z

inline DateTime at(int64_t secs, uint32_t nanos = 0) { return DateTime::from_parts(kBase + secs, nanos); }

inline Event ev(DateTime t, Duration d, Json data) {
  Event e;
  e.timestamp = t;
  e.duration = d;
  e.data = std::move(data);
  return e;
}
inline Event ev(int64_t secs, int64_t dur_secs, std::string app) {
  return ev(at(secs), Duration::from_secs(dur_secs), Json{{"app", std::move(app)}});
}

inline Bucket bucket(std::string id, std::string hostname = "laptop") {
  Bucket b;
  b.id = std::move(id);
  b.type = "currentwindow";
  b.client = "hl-watcher-window";
  b.hostname = std::move(hostname);
  b.created = at(0);
  return b;
}

// HOME and the XDG folders point into a fresh folder for the test's lifetime.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/hl-sync-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (auto [var, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}}) {
      fs::path p = dir_ / sub;
      fs::create_directories(p);
      setenv(var, p.c_str(), 1);
    }
    unsetenv("HL_SYNC_LAST_REPORT");
  }
  ~TempHome() {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A real server on a free loopback port over its own in-memory database.
class TestServer {
 public:
  explicit TestServer(std::string device_id)
      : device_id_(std::move(device_id)),
        ds_(datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {})) {
    start();
  }
  // The client goes first: its open connection would keep the server's shutdown waiting.
  ~TestServer() {
    client_.reset();
    stop();
  }

  // Serves the same database again, on a new port, with a new client.
  void start() {
    server::HLConfig c = server::HLConfig::defaults_for("default");
    c.port = 0;
    auto state = std::make_unique<server::endpoints::ServerState>(ds_, std::nullopt, device_id_);
    auto built = server::endpoints::build_server(std::move(state), std::move(c));
    ASSERT_TRUE(built) << built.error().message;
    task_.emplace(server::endpoints::ServerTask::spawn(std::move(*built)));
    ASSERT_TRUE(task_->wait_until_listening(std::chrono::seconds(10)));
    client_.reset();
    auto cl = client::blocking::HlClient::create("127.0.0.1", task_->port(), "hl-sync", std::nullopt);
    ASSERT_TRUE(cl) << cl.error().text();
    client_.emplace(std::move(*cl));
  }
  void stop() {
    if (!task_) return;
    task_->shutdown();
    task_->join();
    task_.reset();
  }

  const client::blocking::HlClient& client() const { return *client_; }
  const datastore::Datastore& datastore() const { return ds_; }
  const std::string& device_id() const { return device_id_; }

 private:
  std::string device_id_;
  datastore::Datastore ds_;
  std::optional<server::endpoints::ServerTask> task_;
  std::optional<client::blocking::HlClient> client_;
};

// Every event of a bucket read straight from the store, oldest first, without ids.
inline std::vector<Event> all_events(const datastore::Datastore& ds, const std::string& id) {
  auto r = ds.get_events_for_import(id, std::nullopt, std::nullopt);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug_string());
  if (!r) return {};
  std::vector<Event> out(r->rbegin(), r->rend());
  for (auto& e : out) e.id.reset();
  return out;
}

inline std::string describe(const std::vector<Event>& events, size_t max = 8) {
  std::string s;
  for (size_t i = 0; i < events.size() && i < max; ++i) s += events[i].debug_string() + "\n";
  if (events.size() > max) s += fmt::format("... {} events\n", events.size());
  return s;
}

inline std::vector<Event> sorted(std::vector<Event> v) {
  std::stable_sort(v.begin(), v.end(), [](const Event& x, const Event& y) {
    if (x.timestamp != y.timestamp) return x.timestamp < y.timestamp;
    if (x.duration != y.duration) return x.duration < y.duration;
    return models::to_json_text(x.data) < models::to_json_text(y.data);
  });
  return v;
}

// Two lists hold the same events (start, duration to the nanosecond, data), in any order.
inline ::testing::AssertionResult same_events(std::vector<Event> a, std::vector<Event> b) {
  a = sorted(std::move(a));
  b = sorted(std::move(b));
  if (a.size() != b.size()) {
    auto key = [](const Event& e) { return e.debug_string(); };
    std::multiset<std::string> in_a, in_b;
    for (const auto& e : a) in_a.insert(key(e));
    for (const auto& e : b) in_b.insert(key(e));
    std::vector<std::string> only_a, only_b;
    std::set_difference(in_a.begin(), in_a.end(), in_b.begin(), in_b.end(), std::back_inserter(only_a));
    std::set_difference(in_b.begin(), in_b.end(), in_a.begin(), in_a.end(), std::back_inserter(only_b));
    auto f = ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << "\nonly in the first:\n";
    for (size_t i = 0; i < only_a.size() && i < 8; ++i) f << only_a[i] << "\n";
    f << "only in the second:\n";
    for (size_t i = 0; i < only_b.size() && i < 8; ++i) f << only_b[i] << "\n";
    return f;
  }
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].eq(b[i]))
      return ::testing::AssertionFailure() << "first difference at " << i << ":\n"
                                           << a[i].debug_string() << "\n"
                                           << b[i].debug_string();
  return ::testing::AssertionSuccess();
}

// Collects log records of the test (and keeps them off the console).
class LogCapture : public log::Sink {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    log::clear_sinks();
    log::add_sink(c);
    log::set_max_level(log::Level::Debug);
    return c;
  }
  void write(const log::Record& r) override { lines.push_back(fmt::format("{} {}", log::level_name(r.level), r.message)); }
  bool has(std::string_view part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  size_t count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace hl::sync::testing
