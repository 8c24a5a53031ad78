// Filters that keep or drop events by the value under one data key.
#pragma once

#include <string_view>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/transform/regex.h"

namespace hl::transform {

// Keeps, in input order, the events whose data holds `key` with a value equal (json_equal:
// 1 is not 1.0 nor "1") to one of `vals`. Events without `key` are dropped.
std::vector<models::Event> filter_keyvals(std::vector<models::Event> events, std::string_view key,
                                          const std::vector<models::Json>& vals);
// Every event that filter_keyvals would drop, events without `key` included.
std::vector<models::Event> exclude_keyvals(std::vector<models::Event> events, std::string_view key,
                                           const std::vector<models::Json>& vals);
// Keeps the events whose data holds `key` with a string value in which `regex` finds a match.
// Other value types and missing keys drop the event; so does a failed match attempt (match
// limit), logged at warn level under hl_transform::filter_keyvals.
std::vector<models::Event> filter_keyvals_regex(std::vector<models::Event> events, std::string_view key,
                                                const Regex& regex);

}  // namespace hl::transform
