// JSON values whose equality and text form are exact about number kinds.
//
// Json is nlohmann's basic_json with objects held as sorted member arrays (JsonMembers), so
// members are always in ascending byte order of their names. Its own operator== treats 1 and
// 1.0 as equal: never use it on event data; use json_equal.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "hl/models/json_object.h"
#include "hl/models/result.h"

namespace hl::models {

using Json = nlohmann::basic_json<JsonMembers>;

// Same kind and value: unsigned integer, negative integer and float are three kinds
// (a non-negative number_integer counts as unsigned); floats by IEEE equality;
// objects member by member in name order.
bool json_equal(const Json& a, const Json& b);

// Compact text: no blanks, members in name order, floats in the shortest form that reads
// back to the same double and always with a fraction or exponent (5.0, 1.5, 1e20),
// non-finite floats as null.
std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

// Appends the JSON string literal of `text` (quotes included). Escapes only '"', '\\' and
// control characters.
void append_json_string(std::string& out, std::string_view text);

// Appends a float in the compact text form above ("5.0", "0.1", "1e20", "1.5e-7", "null").
void append_json_f64(std::string& out, double value);

// What kind of fault a reader met: malformed text, text that ends early, or well-formed
// JSON that does not fit the record (missing or duplicate member, wrong kind, refused value).
enum class JsonErrorCategory { Syntax, Eof, Data, Io };

// An error of the JSON reader: the message and the position it refers to (line 1-based,
// column counted in bytes from the line start, 0 right after a line break).
struct JsonError {
  std::string message;  // e.g. "missing field `data`"
  size_t line = 0;
  size_t column = 0;
  JsonErrorCategory category = JsonErrorCategory::Data;
  // "<message> at line <line> column <column>", or the bare message when line is 0.
  std::string text() const;
  // Malformed JSON, early end or trailing characters (an HTTP body answers 400, not 422).
  bool is_syntax() const { return category == JsonErrorCategory::Syntax || category == JsonErrorCategory::Eof; }
};

// Arrays and objects nest at most kMaxJsonDepth - 1 = 127 levels deep, counting the
// outermost; the 128th level is refused ("recursion limit exceeded").
inline constexpr size_t kMaxJsonDepth = 128;

// Reads one JSON document. Non-negative integers are unsigned, negative ones signed ("-0"
// is the float -0.0); integers that fit no 64-bit kind become floats; a member name given
// twice keeps its last value; nesting beyond the depth limit is refused.
Result<Json, JsonError> parse_json(std::string_view text);

// The same for a JSON object ("invalid type: ..., expected a map" otherwise).
Result<Json, JsonError> parse_json_object(std::string_view text);

// parse_json for records whose readers refuse a member given twice: an object anywhere in the
// document that names a member twice is "duplicate field `<name>`" (without a position).
Result<Json, JsonError> parse_json_unique_members(std::string_view text);

// One JSON integer in the signed 64-bit range (a count): "3.0" is "invalid type: floating
// point `3.0`, expected i64", 2^63 "invalid value: integer `9223372036854775808`, expected i64".
Result<int64_t, JsonError> parse_json_i64(std::string_view text);

}  // namespace hl::models
