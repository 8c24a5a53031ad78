// Query: the body of a query request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hl/models/json.h"
#include "hl/models/result.h"
#include "hl/models/timeinterval.h"

namespace hl::models {

struct Query {
  std::vector<std::string> query;  // program lines
  std::vector<TimeInterval> timeperiods;

  static Result<Query, JsonError> deserialize(std::string_view json_text);
};

}  // namespace hl::models
