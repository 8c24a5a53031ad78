// The built-in function table and the readers the built-ins share: the run's period and the
// classification rules of categorize and tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hl/models/result.h"
#include "hl/models/timeinterval.h"
#include "hl/query/datatype.h"
#include "hl/transform/classify.h"

namespace hl::query::functions {

// Enters the 23 built-ins into `env`, replacing values of the same names.
void fill_env(Environment& env);

// The names of the built-ins, in table order.
const std::vector<std::string>& builtin_names();

// The period held by TIMEINTERVAL.
hl::Result<models::TimeInterval, QueryError> get_timeinterval(const Environment& env);

// One rule dictionary ({"type": "regex", "regex": ..., "ignore_case": ..., "select_keys": ...}
// or {"type": "none"}).
hl::Result<transform::Rule, QueryError> parse_rule(const DataType& value);
// The "priority" (else "weight") of a rule dictionary, when it has one.
hl::Result<std::optional<int64_t>, QueryError> rule_priority(const DataType& value);
// The rule-list arguments of tag ([[tag, rule], ...]) and categorize ([[names, rule], ...]).
hl::Result<std::vector<transform::TagRule>, QueryError> get_tag_rules(DataType value);
hl::Result<std::vector<transform::CategoryClass>, QueryError> get_category_rules(DataType value);

}  // namespace hl::query::functions
