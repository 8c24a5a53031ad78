// Request bodies, answer decoders and date-time text forms of the client.
#include "hl/client/wire.h"

#include "hl/models/json_reader.h"

namespace hl::client {

using models::Bucket;
using models::DateTime;
using models::Event;
using models::JsonError;

// Translates between the client's typed values and the JSON or date-time text that goes over the
// wire. Most functions hand over to the models library, so that the client and the models share
// one format; the event list and the query body are put together here, piece by piece. Decoders
// return a JsonError for the caller to wrap.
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

// Sends the program as an array with one string per line: "a\nb" becomes ["a","b"]. An empty
// program gives [""], and a closing line break adds an empty last string.
std::string encode_query(std::string_view program, const std::vector<models::TimeInterval>& periods) {
  std::string out = "{\"query\":[";
  size_t start = 0;
  for (;;) {
    size_t nl = program.find('\n', start);
    // npos is passed on as the count and takes the rest of the text, which covers a last line
    // without a line break.
    models::append_json_string(out, program.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += ',';
    start = nl + 1;
  }
  out += "],\"timeperiods\":[";
  for (size_t i = 0; i < periods.size(); ++i) {
    if (i != 0) out += ',';
    models::append_json_string(out, periods[i].fmt());
  }
  out += "]}";
  return out;
}

std::string format_body_time(DateTime t) { return models::format_datetime(t); }

std::string format_query_time(DateTime t) { return models::format_datetime_offset(t); }

Result<DateTime, std::string> parse_time(std::string_view text) { return models::parse_datetime_relaxed(text); }

Result<Info, JsonError> decode_info(std::string_view body) { return Info::deserialize(body); }

Result<Bucket, JsonError> decode_bucket(std::string_view body) { return Bucket::deserialize(body); }

Result<BucketMap, JsonError> decode_bucket_map(std::string_view body) { return Bucket::deserialize_map(body); }

Result<std::vector<Event>, JsonError> decode_event_list(std::string_view body) {
  return models::read_event_list(body, models::TopDuration::Refuse);
}

Result<int64_t, JsonError> decode_event_count(std::string_view body) { return models::parse_json_i64(body); }

}  // namespace hl::client
