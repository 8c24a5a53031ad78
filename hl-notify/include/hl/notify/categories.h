// Category rules and time per category: the rules from the server's "classes" setting (or the
// built-in ones), the queries for a day's time per category and for recent activity, and the
// reading of their answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/models/json.h"
#include "hl/models/result.h"
#include "hl/notify/clock.h"
#include "hl/notify/queries.h"

namespace hl::notify {

struct ClassSetting {
  std::optional<int32_t> id;
  CategoryPath name;
  CategorySpec rule;
  std::optional<models::Json> data;
};

// The thirteen built-in rules, in order.
const std::vector<ClassRule>& default_classes();

// The "classes" setting: a JSON array of rule objects (or arrays in field order).
Result<std::vector<ClassSetting>, std::string> read_classes(const models::Json& value);

// Seconds per category path (names joined by " > "), "Unknown" and "All" (the day's total).
using TimeMap = std::map<std::string, double>;

enum class CategoryGrouping { Leaf, TopLevel, Hierarchy };

// The answer {"duration": d, "cat_events": [...]} of a day's query. Durations that are not
// finite, negative or beyond what a time span holds are left out.
TimeMap read_time_answer(const models::Json& answer);
// "All" stays; TopLevel sums by the first name; Hierarchy adds every path to its ancestors.
TimeMap group_times(const TimeMap& leaf, CategoryGrouping grouping);
// Active when {"duration": d} has d above 10 seconds; nullopt without a usable duration.
std::optional<bool> read_activity_answer(const models::Json& answer);

// The server side of the above for one host's watcher buckets, with the caches: rules for
// 300 s, a day's figures for 60 s per day. Safe to call from several threads.
class TimeQueries {
 public:
  // `timeout` bounds each request to the server.
  TimeQueries(const client::blocking::HlClient& client, std::string hostname, const Clock& clock,
              std::chrono::milliseconds timeout = client::kRequestTimeout)
      : client_(client), hostname_(std::move(hostname)), clock_(clock), timeout_(timeout) {}

  std::vector<ClassSetting> get_classes();
  std::vector<ClassRule> classes_or_default();
  std::optional<std::string> get_always_active_pattern();
  // The last three minutes: active, idle, or unknown.
  Result<std::optional<bool>, std::string> check_activity();
  Result<TimeMap, std::string> time_of_day(LocalDate day, CategoryGrouping grouping);
  // The day of now (see clock.h).
  Result<TimeMap, std::string> time_today(CategoryGrouping grouping);
  LocalDate today() const { return day_of(clock_.zone(), clock_.now()); }

  const Clock& clock() const { return clock_; }
  const std::string& hostname() const { return hostname_; }

 private:
  CanonicalQueryParams params();

  const client::blocking::HlClient& client_;
  const std::string hostname_;
  const Clock& clock_;
  const std::chrono::milliseconds timeout_;

  std::mutex mu_;  // guards the two caches; never held while the server is asked
  std::optional<std::pair<models::DateTime, std::vector<ClassSetting>>> classes_cache_;
  std::map<int32_t, std::pair<models::DateTime, TimeMap>> day_cache_;  // by days since the epoch
};

}  // namespace hl::notify
