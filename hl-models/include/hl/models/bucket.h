// Bucket, its metadata and the export document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::models {

struct BucketMetadata {
  std::optional<DateTime> start;  // earliest start of the bucket's events
  std::optional<DateTime> end;    // latest end
  Json to_json() const;
};

struct Bucket {
  std::optional<int64_t> bid;  // datastore row id; never in JSON
  std::string id;
  std::string type;  // JSON "type"
  std::string client;
  std::string hostname;
  std::optional<DateTime> created;
  Json data = Json::object();
  BucketMetadata metadata;  // never read from JSON
  std::optional<std::vector<Event>> events;
  std::optional<DateTime> last_updated;
  size_t unread_events = 0;  // elements of "events" left out because they are no events; never in JSON

  // Object form or the 8-element array form; "events" is read leniently (unreadable
  // elements are dropped, some with a line on standard output).
  static Result<Bucket, JsonError> deserialize(std::string_view json_text);
  static Result<Bucket, JsonError> deserialize_from_value(const Json& value);
  // A JSON object mapping bucket ids to buckets (the bucket list); a repeated id keeps
  // the later bucket, and the name is not compared with the bucket's own "id".
  static Result<std::map<std::string, Bucket>, JsonError> deserialize_map(std::string_view json_text);

  std::string to_json_text() const;
  void append_json(std::string& out) const;
  Json to_json() const;
};

struct BucketsExport {
  std::map<std::string, Bucket> buckets;

  static Result<BucketsExport, JsonError> deserialize(std::string_view json_text);
  std::string to_json_text() const;
};

}  // namespace hl::models
