// Text helpers every target shares: UTF-8 checks and the two lossy conversions, ASCII case
// mapping, and TOML basic-string escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hl::models {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0 when none
// does (a stray byte, an overlong form, a surrogate, above U+10FFFF or cut off by the end).
// REQUIRES: i < s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);
bool valid_utf8(std::string_view s);

// The two lossy forms differ only on multi-byte faults ("\xE2\x82" cut off by the end):
// per byte, every byte that does not start a well-formed sequence becomes one U+FFFD
// (two here); per sequence, the longest start of a sequence that could still have become
// well-formed becomes one U+FFFD (one here).
std::string utf8_lossy_per_byte(std::string_view s);
std::string utf8_lossy_per_sequence(std::string_view s);

std::string to_lower_ascii(std::string_view s);
// Equal when ASCII letters are compared without regard to case (header names, keywords).
bool iequals_ascii(std::string_view a, std::string_view b);

// `s` without the characters of the Unicode White_Space property at both ends.
std::string trim_unicode_space(std::string_view s);

// The content of a TOML basic string (no quotes): \b \t \n \f \r \" \\ escaped, other
// control characters and DEL as \uXXXX.
std::string toml_escaped(std::string_view s);
// The same in double quotes.
std::string toml_quoted(std::string_view s);

}  // namespace hl::models
