// Info: the server's identity, the answer of GET /api/0/info.
#pragma once

#include <string>
#include <string_view>

#include "hl/models/json.h"
#include "hl/models/product.h"
#include "hl/models/result.h"

namespace hl::models {

struct Info {
  std::string hostname;
  std::string version;
  bool testing = false;
  std::string profile = std::string(kDefaultProfile);
  std::string device_id;

  bool operator==(const Info&) const = default;

  // The object form (a missing "profile" gives "default"; null is refused) or the
  // 5-element array form.
  static Result<Info, JsonError> deserialize(std::string_view json_text);
  // {"hostname":..,"version":..,"testing":..,"profile":..,"device_id":..}, every member.
  std::string to_json_text() const;
};

}  // namespace hl::models
