// Small fixtures shared by the datastore tests.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hl/datastore/sqlite.h"
#include "hl/models/bucket.h"
#include "hl/models/event.h"
#include "hl/models/log.h"
#include "hl/test_support/scratch.h"

namespace hl::datastore::test {

// A fresh folder, removed afterwards.
struct TempDir {
  // Declared before path, whose initializer reads it: members are initialized in the order of
  // their declaration.
  hl::test_support::ScratchDir scratch{"hl-datastore-test"};
  std::filesystem::path path = scratch.path();
  // Joins the name to the folder and creates nothing.
  std::filesystem::path file(const std::string& name) const { return path / name; }
};

// Collects log records while alive.
class LogCapture {
 public:
  // The level goes to Trace so that low-level records reach the sink too. The destructor takes
  // back the sink, not the level.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    log::set_max_level(log::Level::Trace);
    log::add_sink(sink_);
  }
  ~LogCapture() { log::remove_sink(sink_); }
  // Returns a copy made under the lock, since another thread, such as the datastore worker, may be
  // logging meanwhile. contains and count search such a copy.
  std::vector<std::string> lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  bool contains(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  struct Sink : log::Sink {
    mutable std::mutex mu;
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
      std::lock_guard lk(mu);
      // A line reads "level target message", so a needle can also match the level or the target.
      lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                      std::string(r.message));
    }
  };
  std::shared_ptr<Sink> sink_;
};

// Opens the file, creating it if needed, and waits up to 5 s for locks held by others. It throws
// on failure, because gtest's fatal assertions do not work in a function that returns a value.
inline sqlite::Connection open_rw(const std::filesystem::path& p) {
  auto c = sqlite::Connection::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!c) throw std::runtime_error(c.error().text());
  (void)c->set_busy_timeout(5000);
  return std::move(*c);
}

// The first column of the first row as an integer (-1 when there is no row).
inline int64_t query_int(sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text());
  auto row = st->step();
  if (!row) throw std::runtime_error(row.error().text());
  // step gives an error or a flag; the flag is false when there is no row.
  return *row ? st->column_int64(0) : -1;
}

// Like query_int for text; no row and an empty text both give an empty string.
inline std::string query_text(sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text());
  auto row = st->step();
  if (!row) throw std::runtime_error(row.error().text());
  return *row ? std::string(st->column_text(0)) : std::string();
}

// Committed rows as another connection sees them.
inline int64_t committed_count(const std::filesystem::path& db, const std::string& sql) {
  // A new read-only connection for each call cannot see a transaction still open on the worker's
  // connection. A missing file throws.
  auto c = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  if (!c) throw std::runtime_error(c.error().text());
  (void)c->set_busy_timeout(5000);
  return query_int(*c, sql);
}

// Leaves the id unset, so the store picks one.
inline models::Event make_event(int64_t start_ns, int64_t duration_ns, models::Json data = {{"k", "v"}}) {
  models::Event e;
  e.timestamp = models::DateTime::from_unix_nanos(start_ns);
  e.duration = models::Duration::from_nanos(duration_ns);
  e.data = std::move(data);
  return e;
}

// The creation time is fixed, so a bucket read back can be compared with a newly made one.
inline models::Bucket make_bucket(const std::string& id, const std::string& type = "test") {
  models::Bucket b;
  b.id = id;
  b.type = type;
  b.client = "client";
  b.hostname = "host";
  b.created = models::DateTime::from_parts(1'700'000'000, 0);
  return b;
}

// Nanoseconds in one second.
inline constexpr int64_t kSec = 1'000'000'000;

}  // namespace hl::datastore::test
