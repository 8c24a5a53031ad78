// Event: end time, equality, JSON reading and writing, debug form.
#include "hl/models/event.h"

#include <fmt/format.h>

#include "hl/models/debug_text.h"
#include "hl/models/json_reader.h"
#include "hl/models/timeinterval.h"
#include "records.h"

namespace hl::models {

// Works out an event's end, compares events, and converts them from and to JSON. Text and Json
// values are both read by visit_event, and lists by read_event_list, which also takes the rule for
// the top duration. append_json and to_json write the same four members, as text and as a tree,
// and must stay in step; debug_string gives a form for messages. EventData keeps its JSON behind a
// shared pointer and copies shared content before an edit.
std::optional<DateTime> Event::calculate_endtime() const {
  // A duration beyond int64 nanoseconds has no end time, even where the date-time range could hold
  // the sum.
  if (!duration.total_nanos()) return std::nullopt;
  return timestamp.checked_add(duration);
}

std::optional<TimeInterval> Event::interval() const {
  auto end = calculate_endtime();
  if (!end) return std::nullopt;
  return TimeInterval{timestamp, *end};
}

// Built on first use and kept as one object, so the returned reference stays valid between calls.
const Json& EventData::empty_object() {
  static const Json object = Json::object();
  return object;
}

// Makes this object the sole owner before it gives out a writable reference: nothing held creates
// an empty object, and content held elsewhere too is copied, so other holders do not see the edit.
// A sole owner is edited in place, and its size estimate goes back to 0 because the edit may
// change the size. Take a new reference after copying the data, or a later write could reach the
// copy.
Json& EventData::edit() {
  if (!p_)
    p_ = std::make_shared<Shared>(Json::object());
  else if (p_.use_count() > 1)
    p_ = std::make_shared<Shared>(p_->value);
  else
    p_->size_estimate.store(0, std::memory_order_relaxed);
  return p_->value;
}

// id takes no part, so two events with different ids are equal if the rest matches.
bool Event::eq(const Event& other) const {
  return timestamp == other.timestamp && duration == other.duration && data_equal(data, other.data);
}

Result<Event, JsonError> Event::deserialize(std::string_view json_text) {
  return de::read_document<Event>(json_text, [](de::TextDe& d) { return de::visit_event(d); });
}

Result<Event, JsonError> Event::deserialize_from_value(const Json& value) {
  de::ValueDe d(value);
  return de::visit_event(d);
}

Result<std::vector<Event>, JsonError> Event::deserialize_list(std::string_view json_text) {
  return read_event_list(json_text, TopDuration::Saturate);
}

Result<std::vector<Event>, JsonError> read_event_list(std::string_view json_text, TopDuration top) {
  return de::read_document<std::vector<Event>>(json_text, [top](de::TextDe& d) -> Result<std::vector<Event>, JsonError> {
    std::vector<Event> events;
    HL_DE_TRY(d.read_seq("a sequence", [&]() -> de::Status {
      auto ev = de::visit_event(d, top);
      // The first bad event ends the reading, and the caller gets its error rather than a partial
      // list.
      if (!ev) return hl::err(std::move(ev.error()));
      events.push_back(std::move(*ev));
      return de::ok();
    }));
    return events;
  });
}

void Event::append_json(std::string& out) const {
  out.append("{\"id\":");
  if (id)
    fmt::format_to(std::back_inserter(out), "{}", *id);
  else
    out.append("null");
  out.append(",\"timestamp\":\"");
  append_datetime(out, timestamp);
  out.append("\",\"duration\":");
  // A duration beyond int64 nanoseconds reaches this call as NaN.
  append_json_f64(out, duration_to_secs_f64(duration));
  out.append(",\"data\":");
  append_json_text(out, data);
  out.push_back('}');
}

std::string Event::to_json_text() const {
  std::string out;
  append_json(out);
  return out;
}

Json Event::to_json() const {
  Json j = Json::object();
  j["id"] = id ? Json(*id) : Json(nullptr);
  j["timestamp"] = format_datetime(timestamp);
  j["duration"] = duration_to_secs_f64(duration);
  j["data"] = data;
  return j;
}

std::string Event::debug_string() const {
  std::string out = "Event { id: ";
  if (id)
    fmt::format_to(std::back_inserter(out), "Some({})", *id);
  else
    out.append("None");
  out.append(", timestamp: ");
  append_datetime(out, timestamp);
  // Shows the stored parts as they are, so -1.5 s reads secs: -2, nanos: 500000000. Doubled braces
  // print as single ones.
  fmt::format_to(std::back_inserter(out), ", duration: TimeDelta {{ secs: {}, nanos: {} }}, data: ", duration.secs(),
                 duration.subsec_nanos());
  append_json_members_debug(out, data);
  out.append(" }");
  return out;
}

}  // namespace hl::models
