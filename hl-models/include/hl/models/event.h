// Event: one activity interval, the unit every watcher reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/datetime.h"
#include "hl/models/duration.h"
#include "hl/models/event_data.h"
#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::models {

struct TimeInterval;

struct Event {
  std::optional<int64_t> id;  // row id in the datastore; none for events not yet stored
  DateTime timestamp;
  Duration duration;
  EventData data;  // always a JSON object, shared by the event's copies

  // timestamp + duration; nullopt when the duration has no nanosecond count or the sum
  // leaves the date range.
  std::optional<DateTime> calculate_endtime() const;
  std::optional<TimeInterval> interval() const;

  // Timestamp, duration and data (by json_equal) are equal; id takes no part.
  bool eq(const Event& other) const;
  bool operator==(const Event& other) const { return eq(other); }

  // Readers: the object form {"id","timestamp","duration","data"} or the 4-element array form.
  // Errors from a value in memory carry no position.
  static Result<Event, JsonError> deserialize(std::string_view json_text);
  static Result<Event, JsonError> deserialize_from_value(const Json& value);
  // A JSON array of events (a body of several events).
  static Result<std::vector<Event>, JsonError> deserialize_list(std::string_view json_text);

  // {"id":..,"timestamp":..,"duration":..,"data":..}, compact.
  std::string to_json_text() const;
  void append_json(std::string& out) const;
  Json to_json() const;

  // Event { id: Some(1), timestamp: 2000-01-01T00:00:00Z, duration: TimeDelta { secs: 1,
  // nanos: 0 }, data: {"a": Number(1)} }
  std::string debug_string() const;
};

}  // namespace hl::models
