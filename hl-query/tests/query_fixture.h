// Test helpers: a stand-in datastore and a one-call way to run a program over one day.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hl/models/timeinterval.h"
#include "hl/query/datastore_access.h"
#include "hl/query/interpret.h"
#include "hl/query/parser.h"

namespace hl::query::testing {

using models::DateTime;
using models::Duration;
using models::Event;
using models::Json;

// 2000-01-01T00:00:00Z plus `secs`, lasting `duration` seconds.
inline Event event_at(double secs, double duration, Json data = Json::object()) {
  Event e;
  e.timestamp = DateTime::from_unix_nanos(946684800'000'000'000 + static_cast<int64_t>(secs * 1e9));
  e.duration = Duration::from_nanos(static_cast<int64_t>(duration * 1e9));
  e.data = std::move(data);
  return e;
}

class FakeDatastore : public DatastoreAccess {
 public:
  struct Call {
    std::string bucket_id;
    std::optional<DateTime> start;
    std::optional<DateTime> end;
  };

  void add_bucket(const std::string& id, const std::string& hostname, std::vector<Event> events = {}) {
    models::Bucket b;
    b.id = id;
    b.hostname = hostname;
    buckets_[id] = b;
    events_[id] = std::move(events);
  }

  hl::Result<std::vector<Event>, datastore::DatastoreError> get_events(const std::string& bucket_id,
                                                                       std::optional<DateTime> start,
                                                                       std::optional<DateTime> end,
                                                                       std::optional<uint64_t>) const override {
    calls.push_back({bucket_id, start, end});
    if (slow_from && calls.size() > *slow_from)
      while (std::chrono::steady_clock::now() <= slow_until) std::this_thread::sleep_until(slow_until);
    if (failure) return hl::err(*failure);
    auto it = events_.find(bucket_id);
    if (it == events_.end()) return hl::err(datastore::DatastoreError::no_such_bucket(bucket_id));
    return it->second;
  }

  hl::Result<datastore::BucketMap, datastore::DatastoreError> get_buckets() const override {
    if (failure) return hl::err(*failure);
    return buckets_;
  }

  std::optional<datastore::DatastoreError> failure;
  // Reads after the first `slow_from` return only once `slow_until` has passed (a deadline
  // that must pass while a built-in works, whatever the machine's speed).
  std::optional<size_t> slow_from;
  std::chrono::steady_clock::time_point slow_until;
  mutable std::vector<Call> calls;

 private:
  datastore::BucketMap buckets_;
  std::map<std::string, std::vector<Event>> events_;
};

inline models::TimeInterval one_day() {
  return *models::TimeInterval::new_from_string("2000-01-01T00:00:00Z/2000-01-02T00:00:00Z");
}

// Parses and runs `program`; a parse failure is reported as ParsingError with its text.
inline hl::Result<DataType, QueryError> run(std::string_view program, const DatastoreAccess& store,
                                            std::optional<Deadline> deadline = std::nullopt,
                                            const Limits& limits = {}) {
  Lexer lexer(program);
  auto parsed = parse(lexer);
  if (!parsed) return hl::err(QueryError::parsing_error(parsed.error().text()));
  return interpret::run_program(std::move(*parsed), one_day(), store, deadline, limits);
}

// The result's text form, or the error's.
inline std::string outcome(const hl::Result<DataType, QueryError>& r) {
  return r ? r->to_string() : r.error().fmt();
}

inline std::string run_text(std::string_view program, const DatastoreAccess& store) {
  return outcome(run(program, store));
}

}  // namespace hl::query::testing
