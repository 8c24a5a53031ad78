// TimeInterval: a query period, "start/end" in RFC 3339.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/datetime.h"
#include "hl/models/duration.h"
#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::models {

struct TimeIntervalParseError {};  // displayed as "ParseError"

struct TimeInterval {
  DateTime start;
  DateTime end;  // nothing requires start <= end

  // Exactly two '/'-separated pieces, each in the strict reading.
  static Result<TimeInterval, TimeIntervalParseError> new_from_string(std::string_view text);
  // "2000-01-01T00:00:00+00:00/2000-01-02T00:00:00+00:00"
  std::string fmt() const;
  // None when the intervals neither overlap nor touch.
  std::optional<TimeInterval> union_with(const TimeInterval& other) const;
  Duration duration() const { return end.since(start); }

  // Reads a JSON text value; logs "ParseError" (warn, hl_models::timeinterval) on a bad text.
  static Result<TimeInterval, JsonError> deserialize(std::string_view json_text);
  static Result<TimeInterval, JsonError> deserialize_from_value(const Json& value);

  // Ordered by start, then end.
  friend auto operator<=>(const TimeInterval&, const TimeInterval&) = default;
  friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

}  // namespace hl::models
