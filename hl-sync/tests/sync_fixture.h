// Fixtures of the sync engine's tests: a private HOME, real servers in this process, and
// small builders of buckets and events.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/datastore/datastore.h"
#include "hl/platform/path_text.h"
#include "hl/models/log.h"
#include "hl/sync/accessmethod.h"
#include "hl/test_support/files.h"
#include "hl/test_support/log_capture.h"
#include "hl/test_support/scratch.h"
#include "hl/test_support/server.h"
#include "hl/test_support/wait.h"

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

// Runs `statement` on the SQLite file at `p` (created when missing).
inline void sql(const fs::path& p, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::path_text_lossy(p).c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// Removes `folder` with everything in it. A datastore's worker closes its file just after its
// close() was answered, and on Windows an open file cannot be removed: this waits for that.
inline void remove_tree(const fs::path& folder) {
  EXPECT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return !ec;
  })) << folder;
}

// The user's home and folders (HOME and the XDG folders on Linux) in a fresh folder for the
// test's lifetime.
class TempHome {
 public:
  const fs::path& dir() const { return scratch_.path(); }

 private:
  static fs::path sub(const test_support::ScratchDir& s, const char* name) {
    fs::create_directories(s.path() / name);
    return s.path() / name;
  }
  test_support::ScratchDir scratch_{"hl-sync"};
  test_support::ScopedUserFolders folders_{sub(scratch_, ".local/share"), sub(scratch_, ".config"), scratch_.path()};
  test_support::ScopedEnv report_{"HL_SYNC_LAST_REPORT", std::nullopt};
};

// A real server of this process with the client the engine talks to it through. Over a
// database file it can be stopped and served again.
class TestServer {
 public:
  explicit TestServer(std::string device_id, std::optional<fs::path> db = std::nullopt)
      : device_id_(std::move(device_id)), db_(std::move(db)) {
    start();
  }
  // The client goes first: its open connection would keep the server's shutdown waiting.
  ~TestServer() {
    client_.reset();
    server_.reset();
  }

  void start() {
    test_support::InProcessServer::Options o;
    o.device_id = device_id_;
    o.own_folders = false;
    if (db_) o.datastore = datastore::DatastoreMethod::file(*db_);
    server_.reset();
    server_.emplace(std::move(o));
    auto cl = client::blocking::HlClient::create("127.0.0.1", server_->port(), "hl-sync", std::nullopt);
    ASSERT_TRUE(cl) << cl.error().text();
    client_.emplace(std::move(*cl));
  }
  // The client stays, so that a pass that holds it meets a server that is gone.
  void stop() { server_->stop(); }

  const client::blocking::HlClient& client() const { return *client_; }
  datastore::Datastore& datastore() { return server_->datastore(); }
  const std::string& device_id() const { return device_id_; }

 private:
  std::string device_id_;
  std::optional<fs::path> db_;
  std::optional<test_support::InProcessServer> server_;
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

// The log records of a test, from the last reset on.
class Log {
 public:
  Log() { reset(); }
  void reset() {
    scope_.reset();
    scope_.emplace(log::Level::Debug);
  }
  bool has(std::string_view part) const { return (*scope_)->contains(part); }
  size_t count(std::string_view part) const { return (*scope_)->count(part); }
  std::string all() const { return (*scope_)->all(); }

 private:
  std::optional<test_support::ScopedLogCapture> scope_;
};

using test_support::read_file;
using test_support::write_file;

}  // namespace hl::sync::testing
