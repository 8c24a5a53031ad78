// JSON values whose equality and text form are exact about number kinds.
//
// Json is nlohmann::json with its default std::map objects, so members are always in
// ascending byte order of their names. Its own operator== treats 1 and 1.0 as equal:
// never use it on event data; use json_equal.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::models {

using Json = nlohmann::json;

// Same kind and value: unsigned integer, negative integer and float are three kinds
// (a non-negative number_integer counts as unsigned); floats by IEEE equality;
// objects member by member in name order.
bool json_equal(const Json& a, const Json& b);

// Compact text: no blanks, members in name order, floats in the shortest form that reads
// back to the same double and always with a fraction or exponent (5.0, 1.5, 1e20),
// non-finite floats as null.
std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

// Appends the JSON string literal of `text` (quotes included).
void append_json_string(std::string& out, std::string_view text);

// An error of the JSON reader: the message and the 1-based position it refers to.
struct JsonError {
  std::string message;  // e.g. "missing field `data`"
  size_t line = 0;
  size_t column = 0;
  // "<message> at line <line> column <column>", or the bare message when line is 0.
  std::string text() const;
};

inline constexpr size_t kMaxJsonDepth = 128;

// Reads one JSON document. Integers that fit no 64-bit kind become floats; a member name
// given twice keeps its last value; nesting deeper than kMaxJsonDepth is refused.
Result<Json, JsonError> parse_json(std::string_view text);

}  // namespace hl::models
