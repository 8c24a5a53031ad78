// Info: reading and writing the server's identity record.
#include "hl/models/info.h"

#include "records.h"

namespace hl::models {
namespace {
// Converts the identity record to compact JSON text and back. Reading hands read_struct three
// callbacks: one for a record keyed by member name, one that checks for absent members at the end,
// and one for the same values given as an array in a fixed order. The callbacks fill one shared
// Info, which is returned once the whole read has succeeded.
constexpr std::string_view kLength = "struct Info with 5 elements";
}  // namespace

Result<Info, JsonError> Info::deserialize(std::string_view json_text) {
  return de::read_document<Info>(json_text, [](de::TextDe& d) -> Result<Info, JsonError> {
    Info info;
    // These flags let on_end tell an absent member from one that holds an empty string or false.
    // An absent profile is no error and keeps the value a new Info has.
    bool hostname = false, version = false, testing = false, profile = false, device_id = false;
    auto on_key = [&](std::string_view k) -> de::Status {
      if (k == "hostname") return de::member(d, hostname, k, [&] { return de::read_string(d, info.hostname); });
      if (k == "version") return de::member(d, version, k, [&] { return de::read_string(d, info.version); });
      if (k == "testing") return de::member(d, testing, k, [&] { return d.read_bool(info.testing); });
      if (k == "profile") return de::member(d, profile, k, [&] { return de::read_string(d, info.profile); });
      if (k == "device_id") return de::member(d, device_id, k, [&] { return de::read_string(d, info.device_id); });
      return de::skip_member(d);
    };
    auto on_end = [&]() -> de::Status {
      if (!hostname) return hl::err(de::missing_field("hostname"));
      if (!version) return hl::err(de::missing_field("version"));
      if (!testing) return hl::err(de::missing_field("testing"));
      if (!device_id) return hl::err(de::missing_field("device_id"));
      return de::ok();
    };
    auto on_seq = [&](auto& seq) -> de::Status {
      // The reads share the reader d, so they must follow the order of the array elements.
      HL_DE_TRY(de::require_element(seq, 0, kLength));
      HL_DE_TRY(de::read_string(d, info.hostname));
      HL_DE_TRY(de::require_element(seq, 1, kLength));
      HL_DE_TRY(de::read_string(d, info.version));
      HL_DE_TRY(de::require_element(seq, 2, kLength));
      HL_DE_TRY(d.read_bool(info.testing));
      auto more = seq.next();  // the profile has a default
      if (!more) return hl::err(std::move(more.error()));
      if (*more) HL_DE_TRY(de::read_string(d, info.profile));
      HL_DE_TRY(de::require_element(seq, 4, kLength));
      return de::read_string(d, info.device_id);
    };
    HL_DE_TRY(d.read_struct("struct Info", on_key, on_end, on_seq));
    return info;
  });
}

// Names and punctuation are fixed text; the string values go through append_json_string, since
// they may hold quotes or control characters.
std::string Info::to_json_text() const {
  std::string out = "{\"hostname\":";
  append_json_string(out, hostname);
  out.append(",\"version\":");
  append_json_string(out, version);
  out.append(testing ? ",\"testing\":true" : ",\"testing\":false");
  out.append(",\"profile\":");
  append_json_string(out, profile);
  out.append(",\"device_id\":");
  append_json_string(out, device_id);
  out.push_back('}');
  return out;
}

}  // namespace hl::models
