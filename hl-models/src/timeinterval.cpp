// TimeInterval: parsing, text form, union and its JSON reading.
#include "hl/models/timeinterval.h"

#include <algorithm>

#include "hl/models/log.h"
#include "records.h"

namespace hl::models {
namespace {

// Reads, writes and merges time intervals whose text form is two date-times joined by a slash.
// JSON input from text and from a parsed value both go through visit_timeinterval, which leaves
// the splitting to new_from_string and turns its failure into a JSON error that quotes the text.
constexpr std::string_view kExpected =
    "an string in ISO timeinterval format (such as 2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00)";

template <class De>
Result<TimeInterval, JsonError> visit_timeinterval(De& de) {
  TimeInterval out;
  HL_DE_TRY(de.read_str_with(kExpected, [&](std::string_view text) -> de::Status {
    auto ti = TimeInterval::new_from_string(text);
    if (!ti) {
      hl::log::warn("hl_models::timeinterval", "ParseError");
      return hl::err(de::invalid_value(de::unexpected_str(text), kExpected));
    }
    out = *ti;
    return de::ok();
  }));
  return out;
}

}  // namespace

Result<TimeInterval, TimeIntervalParseError> TimeInterval::new_from_string(std::string_view text) {
  size_t slash = text.find('/');
  // Exactly one slash is required; a second one fails the whole text.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return hl::err(TimeIntervalParseError{});
  auto start = parse_datetime_strict(text.substr(0, slash));
  auto end = parse_datetime_strict(text.substr(slash + 1));
  if (!start || !end) return hl::err(TimeIntervalParseError{});
  return TimeInterval{*start, *end};
}

// Both ends are written with a numeric +00:00 offset, which the strict parser used by
// new_from_string accepts.
std::string TimeInterval::fmt() const { return format_datetime_offset(start) + "/" + format_datetime_offset(end); }

std::optional<TimeInterval> TimeInterval::union_with(const TimeInterval& other) const {
  // Only a real gap prevents a union. Intervals that merely touch, such as 10:00/11:00 and
  // 11:00/12:00, fail both comparisons and merge into 10:00/12:00.
  if (end < other.start || other.end < start) return std::nullopt;
  return TimeInterval{std::min(start, other.start), std::max(end, other.end)};
}

Result<TimeInterval, JsonError> TimeInterval::deserialize(std::string_view json_text) {
  return de::read_document<TimeInterval>(json_text, [](de::TextDe& d) { return visit_timeinterval(d); });
}

Result<TimeInterval, JsonError> TimeInterval::deserialize_from_value(const Json& value) {
  // The value is already parsed, so there is no trailing text to check as in deserialize.
  de::ValueDe d(value);
  return visit_timeinterval(d);
}

namespace de {
// Used by the Query reader.
Status read_timeinterval(TextDe& d, TimeInterval& out) {
  auto r = visit_timeinterval(d);
  if (!r) return hl::err(std::move(r.error()));
  // out is assigned only on success; after an error the caller's interval is unchanged.
  out = *r;
  return ok();
}
Status read_timeinterval(ValueDe& d, TimeInterval& out) {
  auto r = visit_timeinterval(d);
  if (!r) return hl::err(std::move(r.error()));
  out = *r;
  return ok();
}
}  // namespace de

}  // namespace hl::models
