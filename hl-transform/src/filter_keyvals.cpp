// Filters that keep or drop events by the value under one data key.
#include "hl/transform/filter_keyvals.h"

#include <algorithm>

#include "hl/models/json.h"
#include "hl/models/log.h"

namespace hl::transform {
namespace {

// Keeps or drops whole events by looking up a single key in each event's data. The two list-based
// filters share one membership test and differ only in negating it, so for the same key and list
// they split the input into complementary parts. An event without the key therefore fails the
// keeping filter and passes the excluding one. The regex filter does its own lookup. Survivors
// stay in their input order.
bool value_listed(const models::Event& e, std::string_view key, const std::vector<models::Json>& vals) {
  auto it = e.data.find(key);
  if (it == e.data.end()) return false;
  return std::any_of(vals.begin(), vals.end(), [&](const models::Json& v) { return models::json_equal(*it, v); });
}

}  // namespace

std::vector<models::Event> filter_keyvals(std::vector<models::Event> events, std::string_view key,
                                          const std::vector<models::Json>& vals) {
  std::erase_if(events, [&](const models::Event& e) { return !value_listed(e, key, vals); });
  return events;
}

std::vector<models::Event> exclude_keyvals(std::vector<models::Event> events, std::string_view key,
                                           const std::vector<models::Json>& vals) {
  std::erase_if(events, [&](const models::Event& e) { return value_listed(e, key, vals); });
  return events;
}

std::vector<models::Event> filter_keyvals_regex(std::vector<models::Event> events, std::string_view key,
                                                const Regex& regex) {
  std::erase_if(events, [&](const models::Event& e) {
    auto it = e.data.find(key);
    // A missing key or a non-string value drops the event before the regex runs, so a number 5
    // never matches the pattern "5".
    if (it == e.data.end() || !it->is_string()) return true;
    auto matched = regex.is_match(it->get_ref<const std::string&>());
    if (!matched) {
      // A failed match drops only this event; the loop goes on with the rest.
      log::warn("hl_transform::filter_keyvals", "Failed to run regex: {}", matched.error().text());
      return true;
    }
    return !*matched;
  });
  return events;
}

}  // namespace hl::transform
