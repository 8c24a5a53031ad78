// Bucket, BucketMetadata and BucketsExport: JSON reading and writing.
#include "hl/models/bucket.h"

#include "records.h"

namespace hl::models {
namespace {

// Reads buckets from JSON text or from a parsed Json value, and writes them as text or as a Json
// tree. Both sources run through visit_bucket, a template over the reader, so they follow the same
// member rules; read_bucket_map calls it once per entry, for a plain map and for an export alike.
// Writing has two parallel paths, append_json for text and to_json for trees, which name the same
// members and must be changed together. Metadata is written but skipped on reading.
void append_opt_datetime(std::string& out, const std::optional<DateTime>& t) {
  if (!t) {
    out.append("null");
    return;
  }
  out.push_back('"');
  append_datetime(out, *t);
  out.push_back('"');
}

Json opt_datetime_json(const std::optional<DateTime>& t) { return t ? Json(format_datetime(*t)) : Json(nullptr); }

void append_metadata(std::string& out, const BucketMetadata& m) {
  out.append("{\"start\":");
  append_opt_datetime(out, m.start);
  out.append(",\"end\":");
  append_opt_datetime(out, m.end);
  out.push_back('}');
}

// The eight are the positions of the array form: id, type, client, hostname, created, data, events
// and last_updated. Metadata has no place in it.
constexpr std::string_view kLength = "struct Bucket with 8 elements";

// Hands read_struct three callbacks: on_key for one object member, on_end for the checks once the
// members are read, and on_seq for the array form. De is TextDe or ValueDe, so the body may use
// only what both offer.
template <class De>
Result<Bucket, JsonError> visit_bucket(De& de) {
  Bucket b;
  // One flag per member, passed to de::member along with its key. on_end tests three of them, so
  // it relies on de::member to set a flag when its member is read.
  bool id = false, type = false, client = false, hostname = false, created = false, data = false, events = false,
       last_updated = false;
  auto on_key = [&](std::string_view k) -> de::Status {
    if (k == "id") return de::member(de, id, k, [&] { return de::read_string(de, b.id); });
    if (k == "type") return de::member(de, type, k, [&] { return de::read_string(de, b.type); });
    if (k == "client") return de::member(de, client, k, [&] { return de::read_string(de, b.client); });
    if (k == "hostname") return de::member(de, hostname, k, [&] { return de::read_string(de, b.hostname); });
    if (k == "created") return de::member(de, created, k, [&] { return de::read_opt_datetime(de, b.created); });
    if (k == "data") return de::member(de, data, k, [&] { return de.read_object(b.data); });
    // unread_events is passed along as a second output. Neither append_json nor to_json writes it,
    // so it does not survive a round trip.
    if (k == "events") return de::member(de, events, k, [&] { return de::read_lenient_events(de, b.events, b.unread_events); });
    if (k == "last_updated")
      return de::member(de, last_updated, k, [&] { return de::read_opt_datetime(de, b.last_updated); });
    return de::skip_member(de);  // "metadata" too: the datastore fills it in
  };
  auto on_end = [&]() -> de::Status {
    // Only type, client and hostname are required of an object:
    // {"type":"t","client":"c","hostname":"h"} is enough. An absent created, events or
    // last_updated leaves its optional empty, and an absent id or data keeps the default.
    if (!type) return hl::err(de::missing_field("type"));
    if (!client) return hl::err(de::missing_field("client"));
    if (!hostname) return hl::err(de::missing_field("hostname"));
    return de::ok();
  };
  // In the array form, members with a default (id, data) may be cut off; the others may
  // not, and null stands for an absent created, events or last_updated.
  auto on_seq = [&](auto& seq) -> de::Status {
    // Yields false at the end of the array, which is no error here, unlike with require_element.
    auto optional_element = [&]() -> Result<bool, JsonError> { return seq.next(); };
    auto more = optional_element();
    if (!more) return hl::err(std::move(more.error()));
    if (*more) HL_DE_TRY(de::read_string(de, b.id));
    // Elements are told apart by position alone, so the order of these reads is the format. The
    // index given to require_element must match it: 0 is id and 5 is data, the two read through
    // optional_element.
    HL_DE_TRY(de::require_element(seq, 1, kLength));
    HL_DE_TRY(de::read_string(de, b.type));
    HL_DE_TRY(de::require_element(seq, 2, kLength));
    HL_DE_TRY(de::read_string(de, b.client));
    HL_DE_TRY(de::require_element(seq, 3, kLength));
    HL_DE_TRY(de::read_string(de, b.hostname));
    HL_DE_TRY(de::require_element(seq, 4, kLength));
    HL_DE_TRY(de::read_opt_datetime(de, b.created));
    more = optional_element();
    if (!more) return hl::err(std::move(more.error()));
    if (*more) HL_DE_TRY(de.read_object(b.data));
    HL_DE_TRY(de::require_element(seq, 6, kLength));
    HL_DE_TRY(de::read_lenient_events(de, b.events, b.unread_events));
    HL_DE_TRY(de::require_element(seq, 7, kLength));
    return de::read_opt_datetime(de, b.last_updated);
  };
  HL_DE_TRY(de.read_struct("struct Bucket", on_key, on_end, on_seq));
  return b;
}

// Stops at the first bucket that fails. Entries read before it stay in out, and both callers drop
// out when they pass the error on.
de::Status read_bucket_map(de::TextDe& d, std::map<std::string, Bucket>& out) {
  return d.read_entries("a map", [&](std::string key) -> de::Status {
    auto b = visit_bucket(d);
    if (!b) return hl::err(std::move(b.error()));
    // A repeated key keeps the last bucket. The key is not compared with the bucket's own id.
    out.insert_or_assign(std::move(key), std::move(*b));
    return de::ok();
  });
}

}  // namespace

Json BucketMetadata::to_json() const {
  Json j = Json::object();
  j["start"] = opt_datetime_json(start);
  j["end"] = opt_datetime_json(end);
  return j;
}

Result<Bucket, JsonError> Bucket::deserialize(std::string_view json_text) {
  return de::read_document<Bucket>(json_text, [](de::TextDe& d) { return visit_bucket(d); });
}

Result<Bucket, JsonError> Bucket::deserialize_from_value(const Json& value) {
  de::ValueDe d(value);
  return visit_bucket(d);
}

// Appends to out without clearing it, so that lists and exports can build one string. Braces,
// names and commas are written by hand; the string values go through append_json_string for
// quoting.
void Bucket::append_json(std::string& out) const {
  out.append("{\"id\":");
  append_json_string(out, id);
  out.append(",\"type\":");
  append_json_string(out, type);
  out.append(",\"client\":");
  append_json_string(out, client);
  out.append(",\"hostname\":");
  append_json_string(out, hostname);
  out.append(",\"created\":");
  append_opt_datetime(out, created);
  out.append(",\"data\":");
  append_json_text(out, data);
  out.append(",\"metadata\":");
  append_metadata(out, metadata);
  out.append(",\"events\":");
  // An absent list and an empty one stay distinct: the first gives null, the second [].
  if (events) {
    out.push_back('[');
    for (size_t i = 0; i < events->size(); ++i) {
      if (i) out.push_back(',');
      (*events)[i].append_json(out);
    }
    out.push_back(']');
  } else {
    out.append("null");
  }
  out.append(",\"last_updated\":");
  append_opt_datetime(out, last_updated);
  out.push_back('}');
}

std::string Bucket::to_json_text() const {
  std::string out;
  append_json(out);
  return out;
}

Json Bucket::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["type"] = type;
  j["client"] = client;
  j["hostname"] = hostname;
  j["created"] = opt_datetime_json(created);
  j["data"] = data;
  j["metadata"] = metadata.to_json();
  if (events) {
    Json list = Json::array();
    for (const auto& e : *events) list.push_back(e.to_json());
    j["events"] = std::move(list);
  } else {
    j["events"] = nullptr;
  }
  j["last_updated"] = opt_datetime_json(last_updated);
  return j;
}

Result<std::map<std::string, Bucket>, JsonError> Bucket::deserialize_map(std::string_view json_text) {
  return de::read_document<std::map<std::string, Bucket>>(
      json_text, [](de::TextDe& d) -> Result<std::map<std::string, Bucket>, JsonError> {
        // Built locally and returned only on success, so callers get the full map or an error.
        std::map<std::string, Bucket> out;
        HL_DE_TRY(read_bucket_map(d, out));
        return out;
      });
}

Result<BucketsExport, JsonError> BucketsExport::deserialize(std::string_view json_text) {
  return de::read_document<BucketsExport>(json_text, [](de::TextDe& d) -> Result<BucketsExport, JsonError> {
    BucketsExport out;
    bool buckets = false;
    auto read_buckets = [&] { return read_bucket_map(d, out.buckets); };
    auto on_key = [&](std::string_view k) -> de::Status {
      if (k == "buckets") return de::member(d, buckets, k, read_buckets);
      // Other top-level members are passed over, so an export with extra members still reads.
      return de::skip_member(d);
    };
    auto on_end = [&]() -> de::Status {
      if (!buckets) return hl::err(de::missing_field("buckets"));
      return de::ok();
    };
    auto on_seq = [&](auto& seq) -> de::Status {
      // The array form holds the map as its one element, as in [{"b1":{...}}].
      HL_DE_TRY(de::require_element(seq, 0, "struct BucketsExport with 1 element"));
      return read_buckets();
    };
    HL_DE_TRY(d.read_struct("struct BucketsExport", on_key, on_end, on_seq));
    return out;
  });
}

std::string BucketsExport::to_json_text() const {
  std::string out = "{\"buckets\":{";
  bool first = true;
  // Writes the map key, not b.id, as the member name. std::map iterates in key order, so equal
  // exports give the same order of buckets.
  for (const auto& [id, b] : buckets) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, id);
    out.push_back(':');
    b.append_json(out);
  }
  out.append("}}");
  return out;
}

}  // namespace hl::models
