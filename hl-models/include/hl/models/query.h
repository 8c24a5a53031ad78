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

// `text` as the inside of a string literal of the query language: a backslash before every
// double quote, nothing else changed. The lexer takes back only that pair, so a regex such as
// \d arrives as written. A text that ends in a backslash has no literal form (the closing
// quote would count as escaped); query_string_has_literal tells it apart.
std::string escape_query_string(std::string_view text);
bool query_string_has_literal(std::string_view text);

}  // namespace hl::models
