// Request bodies, answer decoders and date-time text forms of the client.
#include "hl/client/wire.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "hl/models/debug_text.h"
#include "json_reader.h"

namespace hl::client {

using models::Bucket;
using models::DateTime;
using models::Duration;
using models::Event;
using models::Json;
using models::JsonError;

std::string encode_bucket(const Bucket& bucket) { return bucket.to_json_text(); }

std::string encode_event(const Event& event) { return event.to_json_text(); }

std::string encode_event_list(const std::vector<Event>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out += ',';
    events[i].append_json(out);
  }
  out += ']';
  return out;
}

std::string format_body_time(DateTime t) { return models::format_datetime(t); }

std::string format_query_time(DateTime t) { return models::format_datetime_offset(t); }

Result<DateTime, std::string> parse_time(std::string_view text) { return models::parse_datetime_relaxed(text); }

namespace {

using Error = JsonError;

constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

Error missing_field(const JsonReader& r, std::string_view field) {
  return r.error_at(r.last(), fmt::format("missing field `{}`", field));
}

Error duplicate_field(const JsonReader& r, std::string_view field) {
  return r.error_at(r.key_end(), fmt::format("duplicate field `{}`", field));
}

Error invalid_length(const JsonReader& r, size_t index, std::string_view expected) {
  return r.error_at(r.pos(), fmt::format("invalid length {}, expected {}", index, expected));
}

// Field values. Each reads the value at the reader's position.

Result<std::string, Error> read_text(JsonReader& r) {
  r.skip_ws();
  if (r.peek() != '"') return hl::err(r.invalid_type_here("a string"));
  return r.read_string();
}

Result<bool, Error> read_bool(JsonReader& r) {
  r.skip_ws();
  if (r.peek() != 't' && r.peek() != 'f') return hl::err(r.invalid_type_here("a boolean"));
  auto v = r.read_value();
  if (!v) return hl::err(v.error());
  return v->get<bool>();
}

bool next_is_null(JsonReader& r) {
  r.skip_ws();
  return r.peek() == 'n';
}

Result<void, Error> read_null(JsonReader& r) {
  auto v = r.read_value();
  if (!v) return hl::err(v.error());
  return {};
}

// A signed 64-bit integer; integers from 2^63 up are out of range, other kinds the wrong type.
Result<int64_t, Error> read_i64(JsonReader& r) {
  r.skip_ws();
  int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return hl::err(r.invalid_type_here("i64"));
  auto v = r.read_value();
  if (!v) return hl::err(v.error());
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return hl::err(r.invalid_value(*v, "i64"));
    }
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return hl::err(r.invalid_type(*v, "i64"));
}

Result<std::optional<int64_t>, Error> read_opt_i64(JsonReader& r) {
  if (next_is_null(r)) {
    auto n = read_null(r);
    if (!n) return hl::err(n.error());
    return std::optional<int64_t>();
  }
  auto v = read_i64(r);
  if (!v) return hl::err(v.error());
  return std::optional<int64_t>(*v);
}

Result<DateTime, Error> read_datetime(JsonReader& r) {
  r.skip_ws();
  if (r.peek() != '"') return hl::err(r.invalid_type_here(kDateTimeExpected));
  auto s = r.read_string();
  if (!s) return hl::err(s.error());
  auto t = parse_time(*s);
  if (!t) return hl::err(r.error_at(r.last(), t.error()));
  return *t;
}

Result<std::optional<DateTime>, Error> read_opt_datetime(JsonReader& r) {
  if (next_is_null(r)) {
    auto n = read_null(r);
    if (!n) return hl::err(n.error());
    return std::optional<DateTime>();
  }
  auto t = read_datetime(r);
  if (!t) return hl::err(t.error());
  return std::optional<DateTime>(*t);
}

// Seconds as a double, rounded to whole nanoseconds half away from zero. The count must fit a
// signed 64-bit integer: 2^63 ns and more, or below -2^63 ns, is out of range.
Result<Duration, std::string> duration_from_secs(double secs) {
  double n = std::round(secs * 1e9);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(n) || n >= kTwo63 || n < -kTwo63) {
    return hl::err(
        fmt::format("duration {} s is not finite or out of range (at most ±9223372037 s)", models::display_f64(secs)));
  }
  return Duration::from_nanos(static_cast<int64_t>(n));
}

Result<Duration, Error> read_duration(JsonReader& r) {
  r.skip_ws();
  int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return hl::err(r.invalid_type_here("f64"));
  auto v = r.read_value();
  if (!v) return hl::err(v.error());
  auto d = duration_from_secs(v->get<double>());
  if (!d) return hl::err(r.error_at(r.last(), d.error()));
  return *d;
}

Result<Json, Error> read_map(JsonReader& r) {
  r.skip_ws();
  if (r.peek() != '{') return hl::err(r.invalid_type_here("a map"));
  return r.read_value();
}

// Reads the members of an object form. `field(key)` reads the value of a known field and
// returns false for an unknown key, whose value is then skipped.
template <class Field>
Result<void, Error> read_object_form(JsonReader& r, Field&& field) {
  auto entered = r.enter();
  if (!entered) return entered;
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return hl::err(key.error());
    if (!*key) return {};
    auto colon = r.expect_colon();
    if (!colon) return colon;
    auto known = field(**key);
    if (!known) return hl::err(known.error());
    if (!*known) {
      auto skipped = r.read_value();
      if (!skipped) return hl::err(skipped.error());
    }
  }
}

// A record field: its value once read, and whether it was met at all.
template <class T>
struct Slot {
  std::optional<T> value;
  bool seen = false;

  // Reads the value with `read` unless the field came before.
  template <class Read>
  Result<bool, Error> take(JsonReader& r, std::string_view name, Read&& read) {
    if (seen) return hl::err(duplicate_field(r, name));
    seen = true;
    auto v = read(r);
    if (!v) return hl::err(v.error());
    value = std::move(*v);
    return true;
  }
};

// The array form of a record: one element per field, in the fields' order. When the array
// ends early, a field with a default keeps it and any other is "invalid length"; more
// elements than fields are refused by finish(). The first error stops all further reading.
class ArrayForm {
 public:
  ArrayForm(JsonReader& r, std::string_view expected) : r_(r), expected_(expected) {
    auto entered = r_.enter();
    if (!entered) error_ = entered.error();
  }

  template <class T, class Read>
  ArrayForm& field(Slot<T>& slot, Read&& read, bool has_default = false) {
    if (error_) return *this;
    size_t index = index_++;
    auto more = r_.next_element(index == 0);
    if (!more) {
      error_ = more.error();
    } else if (!*more) {
      if (!has_default) error_ = invalid_length(r_, index, expected_);
    } else if (auto taken = slot.take(r_, "", read); !taken) {
      error_ = taken.error();
    }
    return *this;
  }

  Result<void, Error> finish() {
    if (error_) return hl::err(std::move(*error_));
    return r_.end_seq();
  }

 private:
  JsonReader& r_;
  std::string_view expected_;
  size_t index_ = 0;
  std::optional<Error> error_;
};

Result<Info, Error> read_info(JsonReader& r) {
  constexpr std::string_view kStruct = "struct Info with 5 elements";
  r.skip_ws();
  Slot<std::string> hostname, version, profile, device_id;
  Slot<bool> testing;
  if (r.peek() == '{') {
    auto read = read_object_form(r, [&](std::string_view key) -> Result<bool, Error> {
      if (key == "hostname") return hostname.take(r, key, read_text);
      if (key == "version") return version.take(r, key, read_text);
      if (key == "testing") return testing.take(r, key, read_bool);
      if (key == "profile") return profile.take(r, key, read_text);
      if (key == "device_id") return device_id.take(r, key, read_text);
      return false;
    });
    if (!read) return hl::err(read.error());
    if (!hostname.seen) return hl::err(missing_field(r, "hostname"));
    if (!version.seen) return hl::err(missing_field(r, "version"));
    if (!testing.seen) return hl::err(missing_field(r, "testing"));
    if (!device_id.seen) return hl::err(missing_field(r, "device_id"));
  } else if (r.peek() == '[') {
    auto read = ArrayForm(r, kStruct)
                    .field(hostname, read_text)
                    .field(version, read_text)
                    .field(testing, read_bool)
                    .field(profile, read_text, true)
                    .field(device_id, read_text)
                    .finish();
    if (!read) return hl::err(read.error());
  } else {
    return hl::err(r.invalid_type_here("struct Info"));
  }
  Info info;
  info.hostname = std::move(*hostname.value);
  info.version = std::move(*version.value);
  info.testing = *testing.value;
  if (profile.value) info.profile = std::move(*profile.value);
  info.device_id = std::move(*device_id.value);
  return info;
}

Result<Event, Error> read_event(JsonReader& r) {
  constexpr std::string_view kStruct = "struct Event with 4 elements";
  r.skip_ws();
  Slot<std::optional<int64_t>> id;
  Slot<DateTime> timestamp;
  Slot<Duration> duration;
  Slot<Json> data;
  if (r.peek() == '{') {
    auto read = read_object_form(r, [&](std::string_view key) -> Result<bool, Error> {
      if (key == "id") return id.take(r, key, read_opt_i64);
      if (key == "timestamp") return timestamp.take(r, key, read_datetime);
      if (key == "duration") return duration.take(r, key, read_duration);
      if (key == "data") return data.take(r, key, read_map);
      return false;
    });
    if (!read) return hl::err(read.error());
    if (!timestamp.seen) return hl::err(missing_field(r, "timestamp"));
    if (!data.seen) return hl::err(missing_field(r, "data"));
  } else if (r.peek() == '[') {
    auto read = ArrayForm(r, kStruct)
                    .field(id, read_opt_i64)
                    .field(timestamp, read_datetime)
                    .field(duration, read_duration, true)
                    .field(data, read_map)
                    .finish();
    if (!read) return hl::err(read.error());
  } else {
    return hl::err(r.invalid_type_here("struct Event"));
  }
  Event event;
  if (id.value) event.id = *id.value;
  event.timestamp = *timestamp.value;
  if (duration.value) event.duration = *duration.value;
  event.data = std::move(*data.value);
  return event;
}

// Moves the reader past the rest of a broken element of a bucket's event list: to the next
// "," or "]" after `from`. Reading always advances, so the list ends.
Result<void, Error> skip_broken_element(JsonReader& r, size_t from) {
  std::string_view text = r.text();
  size_t i = std::max(from, r.pos());
  while (i < text.size() && text[i] != ',' && text[i] != ']') ++i;
  r.set_pos(i);
  if (i >= text.size()) return hl::err(r.error_here("EOF while parsing a list"));
  return {};
}

void report_dropped_event(const Error& e) {
  std::string line = fmt::format("Failed to parse event because '{}', the event will be discarded\n", e.text());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A bucket's "events": null, or an array read element by element. Null elements and values
// that are no valid event are left out; an element that is not JSON at all is reported and
// skipped.
Result<std::optional<std::vector<Event>>, Error> read_bucket_events(JsonReader& r) {
  if (next_is_null(r)) {
    auto n = read_null(r);
    if (!n) return hl::err(n.error());
    return std::optional<std::vector<Event>>();
  }
  if (r.peek() != '[') return hl::err(r.invalid_type_here("a sequence"));
  auto entered = r.enter();
  if (!entered) return hl::err(entered.error());
  const int depth = r.depth();
  std::vector<Event> events;
  for (bool first = true;; first = false) {
    r.skip_ws();
    int c = r.peek();
    if (c == ']') break;
    if (c == -1) return hl::err(r.error_here("EOF while parsing a list"));
    if (!first) {
      if (c != ',') {
        report_dropped_event(r.error_here("expected `,` or `]`"));
        auto skipped = skip_broken_element(r, r.pos() + 1);
        if (!skipped) return hl::err(skipped.error());
        continue;
      }
      r.set_pos(r.pos() + 1);
      r.skip_ws();
      if (r.peek() == ']') {
        report_dropped_event(r.error_here("trailing comma"));
        break;
      }
    }
    size_t start = r.pos();
    auto value = r.read_value();
    if (!value) {
      report_dropped_event(value.error());
      r.set_depth(depth);
      auto skipped = skip_broken_element(r, start + 1);
      if (!skipped) return hl::err(skipped.error());
      continue;
    }
    if (value->is_null()) continue;
    auto event = Event::deserialize_from_value(*value);
    if (event) events.push_back(std::move(*event));
  }
  auto end = r.end_seq();
  if (!end) return hl::err(end.error());
  return std::optional<std::vector<Event>>(std::move(events));
}

Result<Bucket, Error> read_bucket(JsonReader& r) {
  constexpr std::string_view kStruct = "struct Bucket with 8 elements";
  r.skip_ws();
  Slot<std::string> id, type, client, hostname;
  Slot<std::optional<DateTime>> created, last_updated;
  Slot<Json> data;
  Slot<std::optional<std::vector<Event>>> events;
  if (r.peek() == '{') {
    auto read = read_object_form(r, [&](std::string_view key) -> Result<bool, Error> {
      if (key == "id") return id.take(r, key, read_text);
      if (key == "type") return type.take(r, key, read_text);
      if (key == "client") return client.take(r, key, read_text);
      if (key == "hostname") return hostname.take(r, key, read_text);
      if (key == "created") return created.take(r, key, read_opt_datetime);
      if (key == "data") return data.take(r, key, read_map);
      if (key == "events") return events.take(r, key, read_bucket_events);
      if (key == "last_updated") return last_updated.take(r, key, read_opt_datetime);
      return false;  // "metadata" included: the server's bounds are not read back
    });
    if (!read) return hl::err(read.error());
    if (!type.seen) return hl::err(missing_field(r, "type"));
    if (!client.seen) return hl::err(missing_field(r, "client"));
    if (!hostname.seen) return hl::err(missing_field(r, "hostname"));
  } else if (r.peek() == '[') {
    auto read = ArrayForm(r, kStruct)
                    .field(id, read_text, true)
                    .field(type, read_text)
                    .field(client, read_text)
                    .field(hostname, read_text)
                    .field(created, read_opt_datetime)
                    .field(data, read_map, true)
                    .field(events, read_bucket_events)
                    .field(last_updated, read_opt_datetime)
                    .finish();
    if (!read) return hl::err(read.error());
  } else {
    return hl::err(r.invalid_type_here("struct Bucket"));
  }
  Bucket bucket;
  if (id.value) bucket.id = std::move(*id.value);
  bucket.type = std::move(*type.value);
  bucket.client = std::move(*client.value);
  bucket.hostname = std::move(*hostname.value);
  if (created.value) bucket.created = *created.value;
  if (data.value) bucket.data = std::move(*data.value);
  if (events.value) bucket.events = std::move(*events.value);
  if (last_updated.value) bucket.last_updated = *last_updated.value;
  return bucket;
}

// Reads one whole body with `read` and refuses anything but blanks after it.
template <class Read>
auto decode_whole(std::string_view body, Read&& read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader r(body);
  auto value = read(r);
  if (!value) return value;
  auto end = r.finish();
  if (!end) return hl::err(end.error());
  return value;
}

}  // namespace

Result<Info, JsonError> decode_info(std::string_view body) { return decode_whole(body, read_info); }

Result<Bucket, JsonError> decode_bucket(std::string_view body) { return decode_whole(body, read_bucket); }

Result<BucketMap, JsonError> decode_bucket_map(std::string_view body) {
  return decode_whole(body, [](JsonReader& r) -> Result<BucketMap, Error> {
    r.skip_ws();
    if (r.peek() != '{') return hl::err(r.invalid_type_here("a map"));
    auto entered = r.enter();
    if (!entered) return hl::err(entered.error());
    BucketMap map;
    for (bool first = true;; first = false) {
      auto key = r.next_key(first);
      if (!key) return hl::err(key.error());
      if (!*key) return map;
      auto colon = r.expect_colon();
      if (!colon) return hl::err(colon.error());
      auto bucket = read_bucket(r);
      if (!bucket) return hl::err(bucket.error());
      map.insert_or_assign(std::move(**key), std::move(*bucket));  // a later key replaces
    }
  });
}

Result<std::vector<Event>, JsonError> decode_event_list(std::string_view body) {
  return decode_whole(body, [](JsonReader& r) -> Result<std::vector<Event>, Error> {
    r.skip_ws();
    if (r.peek() != '[') return hl::err(r.invalid_type_here("a sequence"));
    auto entered = r.enter();
    if (!entered) return hl::err(entered.error());
    std::vector<Event> events;
    for (bool first = true;; first = false) {
      auto more = r.next_element(first);
      if (!more) return hl::err(more.error());
      if (!*more) break;
      auto event = read_event(r);
      if (!event) return hl::err(event.error());
      events.push_back(std::move(*event));
    }
    auto end = r.end_seq();
    if (!end) return hl::err(end.error());
    return events;
  });
}

Result<int64_t, JsonError> decode_event_count(std::string_view body) { return decode_whole(body, read_i64); }

}  // namespace hl::client
