// The client's JSON layer: request bodies, answer decoders and the date-time text forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/bucket.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/info.h"
#include "hl/models/json.h"
#include "hl/models/result.h"
#include "hl/models/timeinterval.h"

namespace hl::client {

// The answer of GET /api/0/info.
using Info = models::Info;

using BucketMap = std::map<std::string, models::Bucket>;

// Compact JSON in the members' fixed order; "events" of a bucket holds its events or null.
std::string encode_bucket(const models::Bucket& bucket);
std::string encode_event(const models::Event& event);
std::string encode_event_list(const std::vector<models::Event>& events);
// {"query":[lines],"timeperiods":["start/end",...]}: the program split at every line feed (a
// final line feed gives a last empty line), each period's ends in the +00:00 form.
std::string encode_query(std::string_view program, const std::vector<models::TimeInterval>& periods);

// Each decoder reads one JSON value, optionally surrounded by blanks, nested at most 127 deep,
// with the records' own readers. Errors carry the reader's message and the line and column
// where reading stopped.
Result<Info, models::JsonError> decode_info(std::string_view body);
// A bucket's "events" are read leniently: null and elements that are no valid event are
// dropped; an element that is not even JSON is dropped with a line on standard output.
Result<models::Bucket, models::JsonError> decode_bucket(std::string_view body);
Result<BucketMap, models::JsonError> decode_bucket_map(std::string_view body);
// Every element must be a valid event; the first that is not fails the whole body. A duration
// must fit a signed 64-bit count of nanoseconds: exactly 2^63 ns is refused, not saturated.
Result<std::vector<models::Event>, models::JsonError> decode_event_list(std::string_view body);
Result<int64_t, models::JsonError> decode_event_count(std::string_view body);

// "2024-05-01T08:00:00.250Z": the form of every date-time inside a body.
std::string format_body_time(models::DateTime t);
// "2024-05-01T08:00:00.250+00:00": the form of the start and end query parameters.
std::string format_query_time(models::DateTime t);
// RFC 3339 with any offset below one day; the instant in UTC.
Result<models::DateTime, std::string> parse_time(std::string_view text);

}  // namespace hl::client
