// The diagnostic text forms that error messages embed: quoted strings with escapes, plain
// decimal floats, and the debug form of JSON values.
#pragma once

#include <string>
#include <string_view>

#include "hl/models/json.h"

namespace hl::models {

// `text` in double quotes with \t \r \n \\ \" \0 escaped and other unprintable characters
// as \u{hex} (e.g. "a\"b"). Bytes that are not UTF-8 are shown as U+FFFD.
std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// A float in plain decimal notation with the shortest digits that read back to it, never an
// exponent: 1e20 is "100000000000000000000", 0.25 is "0.25", 3.0 is "3"; "inf", "-inf", "NaN".
std::string display_f64(double value);

// Debug form of a JSON value: Null, Bool(true), Number(1), Number(1.5), String("x"),
// Array [Number(1)], Object {"a": Null}.
void append_json_debug(std::string& out, const Json& value);
// Debug form of the members of a JSON object, as a map: {"a": Null, "b": Number(1)}.
void append_json_members_debug(std::string& out, const Json& object);

// `text` cut to at most `max_bytes` (on a character boundary) followed by "… (N bytes)" when
// longer, so that messages quoting outside input stay readable; shorter text is unchanged.
std::string clipped_text(std::string_view text, size_t max_bytes);

// The length to which messages and log lines cut a quoted event or body.
inline constexpr size_t kQuotedInputLimit = 300;

}  // namespace hl::models
